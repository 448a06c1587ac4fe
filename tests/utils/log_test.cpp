#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "utils/fault.h"
#include "utils/log.h"
#include "utils/log_listeners.h"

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

// A listener sees the new level, and runs with no lock of the facade held: one that makes
// a logger (or sets the level again) would otherwise hang.
TEST(Log, LevelListenersRunAfterEveryChangeWithoutTheFacadesLock) {
  const auto before = log::level();
  // The listener stays for the rest of the process: it keeps what it writes to.
  struct Seen {
    std::vector<log::Level> levels;
    bool active = true;
  };
  auto seen = std::make_shared<Seen>();
  log::add_level_listener([seen] {
    if (!seen->active) return;
    seen->levels.push_back(log::level());
    (void)log::logger("prueba.oyente");
  });
  log::set_level(log::Level::Error);
  log::set_level(log::Level::Trace);
  seen->active = false;
  log::set_level(before);
  EXPECT_EQ(seen->levels, (std::vector<log::Level>{log::Level::Error, log::Level::Trace}));
}

TEST(FaultStopDeathTest, LogsTheTextAndAborts) {
  EXPECT_DEATH(fault_stop("unknown PeerConnectionState"), "unknown PeerConnectionState");
}

}  // namespace
}  // namespace vokari
