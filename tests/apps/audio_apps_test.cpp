#include "src/apps/audio_apps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testing/pulse/pulse_server.h"
#include "tests/support/sound_recording.h"

namespace vokari::apps {
namespace {

using namespace std::chrono_literals;

TEST(AudioApps, NamesLoseOnlyAnExactExeEnding) {
  EXPECT_EQ(app_name("Player.EXE"), "Player");
  EXPECT_EQ(app_name("player.exe"), "player");
  EXPECT_EQ(app_name("Tool.Exe"), "Tool.Exe");
  EXPECT_EQ(app_name("pacat"), "pacat");
  EXPECT_EQ(app_name(".exe"), "");
}

TEST(AudioApps, TopLevelProcessOfSameNamedTree) {
  ProcessTable table = {
      {1, {0, "systemd"}},    {100, {1, "browser"}}, {101, {100, "browser"}}, {102, {101, "Browser"}},  // case ignored
      {103, {100, "helper"}},                                                                           // another name
      {200, {1, "shell"}},    {201, {200, "pacat"}}, {300, {300, "loop"}},  // its own parent
      {400, {999, "orphan"}},                                               // parent unknown
  };
  // A chain of 20 same-named processes: 500 <- 501 <- ... <- 519.
  for (uint32_t pid = 500; pid < 520; ++pid) table[pid] = {pid == 500 ? 1u : pid - 1, "deep"};
  struct Case {
    uint32_t pid, top;
  } cases[] = {{102, 100}, {101, 100}, {100, 100}, {103, 103}, {201, 201},
               {300, 300}, {400, 400}, {77, 77},   {519, 503}};  // 16 steps from 519
  for (const auto& c : cases) EXPECT_EQ(top_level_app_pid(c.pid, table), c.top) << c.pid;
  EXPECT_EQ(top_level_app_pid(42, {}), 42u);
}

TEST(AudioApps, OneRowPerApplicationSortedByLowerCaseName) {
  const auto rows = build_app_list({{"Gamma", 3, 0.1f},
                                    {"beta", 2, 0.2f},
                                    {"abc", 5, 0.0f},
                                    {"Alpha", 1, 0.3f},
                                    {"beta", 2, 0.7f},  // a louder session of the same app
                                    {"ab", 4, 0.5f},
                                    {"beta", 2, 0.4f}});
  EXPECT_EQ(rows, (std::vector<AudioApp>{
                      {"ab", 4, 0.5f}, {"abc", 5, 0.0f}, {"Alpha", 1, 0.3f}, {"beta", 2, 0.7f}, {"Gamma", 3, 0.1f}}));
}

// A real client playing a tone is listed with its level; our own sound never is; the
// client leaves the list once it has ended.
TEST(AudioApps, LiveListFromTheSoundServer) {
  testkit::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = platform::audio::pulse_audio_system();
  auto player = server.play_tone("out", 440);
  ASSERT_TRUE(testkit::sessions_of(*system, {player.pid()})) << "the player never reached the sound server";
  platform::audio::StreamFormat format;
  format.name = "propio";
  auto own = system->open_render(std::nullopt, format);  // this program's own session
  ASSERT_TRUE(own.has_value());
  // The sound server lists it before the list is made, so leaving it out is the list's doing.
  ASSERT_TRUE(testkit::sessions_of(*system, {platform::audio::current_process_id()}));

  std::mutex mutex;
  std::vector<std::vector<AudioApp>> lists;
  std::atomic<bool> stop{false};
  std::jthread medidor([&] {
    list_audio_apps(stop, *system, [&](std::vector<AudioApp> list) {
      std::lock_guard lock(mutex);
      lists.push_back(std::move(list));
    });
  });
  auto latest = [&] {
    std::lock_guard lock(mutex);
    return lists.empty() ? std::vector<AudioApp>{} : lists.back();
  };
  auto wait_for = [&](auto condition) {
    // A minute only a fault takes.
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (condition(latest())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return condition(latest());
  };
  auto listed = [&](const std::vector<AudioApp>& list) {
    return std::ranges::any_of(list, [&](const AudioApp& a) { return a.pid == player.pid(); });
  };

  // What the lists said, for a failure to show.
  auto seen = [&] {
    std::lock_guard lock(mutex);
    std::string out = std::to_string(lists.size()) + " lists; the last:";
    if (!lists.empty())
      for (const auto& app : lists.back())
        out += " " + app.name + " (" + std::to_string(app.pid) + ") at " + std::to_string(app.level) + ";";
    return out;
  };

  const bool loud = wait_for([&](const auto& list) {
    return std::ranges::any_of(
        list, [&](const AudioApp& a) { return a.pid == player.pid() && a.name == "pacat" && a.level > 0.4f; });
  });
  EXPECT_TRUE(loud) << "the player " << player.pid() << " was never listed above 0.4: " << seen();
  {
    std::lock_guard lock(mutex);
    for (const auto& list : lists)
      for (const auto& app : list) EXPECT_NE(app.pid, platform::audio::current_process_id());
  }
  player.stop();
  EXPECT_TRUE(wait_for([&](const auto& list) { return !listed(list); })) << "the stopped player stayed: " << seen();
  stop = true;
}

}  // namespace
}  // namespace vokari::apps
