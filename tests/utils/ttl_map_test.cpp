#include "utils/ttl_map.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace vokari {
namespace {

using namespace std::chrono_literals;

TEST(TtlMap, AnEntryLivesItsTtlAfterTheLastStoreAndNotANanosecondMore) {
  rt::ManualClock clock;
  TtlMap<std::string, int> map(clock, 30s);
  EXPECT_TRUE(map.set("ana", 1));
  clock.advance(20s);
  EXPECT_TRUE(map.set("ana", 2));  // a store renews the expiry
  clock.advance(30s);
  EXPECT_EQ(map.get("ana"), 2);  // expiry equal to now is still live
  clock.advance(1ns);
  EXPECT_EQ(map.get("ana"), std::nullopt);
  EXPECT_EQ(map.size(), 0u);  // the look-up removed it
}

TEST(TtlMap, UpdateSeesOnlyTheLiveValueAndStoresWhatItReturns) {
  rt::ManualClock clock;
  TtlMap<std::string, int> map(clock, 30s);
  auto bump_if_greater = [&](int n) {
    return map.update("ana", [n](const int* current) -> std::optional<int> {
      if (current && *current >= n) return std::nullopt;
      return n;
    });
  };
  EXPECT_TRUE(bump_if_greater(5));
  EXPECT_FALSE(bump_if_greater(5));
  EXPECT_FALSE(bump_if_greater(4));
  EXPECT_EQ(map.get("ana"), 5);
  clock.advance(31s);
  EXPECT_TRUE(bump_if_greater(1));  // the expired 5 is not seen
  EXPECT_EQ(map.get("ana"), 1);
}

TEST(TtlMap, LiveEntriesListsOnlyTheLiveOnesInKeyOrder) {
  rt::ManualClock clock;
  TtlMap<std::string, int> map(clock, 30s);
  map.set("carla", 3);
  clock.advance(20s);
  map.set("beto", 2);
  map.set("ana", 1);
  clock.advance(11s);  // carla's entry has expired; no store has purged it yet
  EXPECT_EQ(map.size(), 3u);
  const std::vector<std::pair<std::string, int>> expected{{"ana", 1}, {"beto", 2}};
  EXPECT_EQ(map.live_entries(), expected);
  EXPECT_EQ(map.size(), 2u);
}

TEST(TtlMap, ThePurgeRunsWithAStoreOnlyAfterHalfTheTtl) {
  rt::ManualClock clock;
  TtlMap<std::string, int> map(clock, 30s);
  map.set("x", 0);  // expires at 30 s
  clock.advance(16s);
  map.set("y", 0);  // 16 s since creation: purge, x still live
  EXPECT_EQ(map.size(), 2u);
  clock.advance(15s);  // 31 s: x expired, 15 s since the purge
  map.set("z", 0);
  EXPECT_EQ(map.size(), 3u);  // not more than half the ttl: no purge yet
  clock.advance(1s);
  map.set("w", 0);
  EXPECT_EQ(map.size(), 3u);  // purged: x gone without a look-up
}

TEST(TtlMap, AClockGoneBackBeforeTheLastPurgeStoresNothingAndSaysSo) {
  testkit::LogCapture log("ttl_map");
  rt::ManualClock clock;
  TtlMap<std::string, int> map(clock, 30s);
  map.set("ana", 1);
  clock.set_wall(clock.wall_now() - 1s);
  EXPECT_FALSE(map.set("bea", 1));
  EXPECT_TRUE(map.update("ana", [](const int*) { return std::optional<int>(2); }));
  EXPECT_EQ(map.get("bea"), std::nullopt);
  EXPECT_EQ(map.get("ana"), 1);
  EXPECT_EQ(log.count("System clock anomaly detected"), 2);
}

}  // namespace
}  // namespace vokari
