#pragma once
// A test suite sharing one private display with a window manager: started before the
// suite's first test and stopped after its last. Its tests talk to the X server directly:
// each has a limit, so one that waits on a server that stopped answering ends named,
// instead of at the program's whole time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"

namespace vokari::testkit {

// A limit on the running test as a whole, for a test that calls its X server directly:
// seconds in a quiet run, so only a fault meets it.
class XTestLimit {
 private:
  WaitLimit limit_{std::string("the test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                       " with its calls to the X server",
                   std::chrono::seconds(90)};
};

class XDisplaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new XDisplay(true); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  static inline XDisplay* display_ = nullptr;

 private:
  XTestLimit x_calls_;
};

}  // namespace vokari::testkit
