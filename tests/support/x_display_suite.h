#pragma once
// A test suite sharing one private display with a window manager: started before the
// suite's first test and stopped after its last.

#include <gtest/gtest.h>

#include "tests/support/x_display.h"

namespace vokari::testkit {

class XDisplaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new XDisplay(true); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  static inline XDisplay* display_ = nullptr;
};

}  // namespace vokari::testkit
