#include <gtest/gtest.h>

#include "utils/fault.h"
#include "utils/log.h"

namespace vokari {
namespace {

TEST(Log, OneLoggerPerModuleFollowsTheProcessLevel) {
  auto& a = log::logger("prueba.a");
  EXPECT_EQ(&a, &log::logger("prueba.a"));
  EXPECT_NE(&a, &log::logger("prueba.b"));

  const auto before = log::level();
  log::set_level(log::Level::Warn);
  EXPECT_FALSE(a.should_log(spdlog::level::info));
  EXPECT_FALSE(log::logger("prueba.c").should_log(spdlog::level::info));  // created after
  EXPECT_TRUE(a.should_log(spdlog::level::warn));
  log::set_level(before);
}

TEST(FaultStopDeathTest, LogsTheTextAndAborts) {
  EXPECT_DEATH(fault_stop("unknown PeerConnectionState"), "unknown PeerConnectionState");
}

}  // namespace
}  // namespace vokari
