#pragma once
// The media library's own mocks include this path for GoogleMock.
#include <gmock/gmock.h>
