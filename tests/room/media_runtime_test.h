#pragma once
// A test suite that holds the process's media runtime (the peer-connection factory) from
// its first test to its last, so tracks and connections are made on one factory.

#include <gtest/gtest.h>

#include <memory>

#include "room/binding.h"

namespace vokari::room::testkit {

class MediaRuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = std::make_unique<std::shared_ptr<MediaRuntime>>(media_runtime_instance()); }
  static void TearDownTestSuite() { runtime_.reset(); }
  static const std::shared_ptr<MediaRuntime>& runtime() { return *runtime_; }

 private:
  inline static std::unique_ptr<std::shared_ptr<MediaRuntime>> runtime_;
};

}  // namespace vokari::room::testkit
