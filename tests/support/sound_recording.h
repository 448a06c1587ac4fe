#pragma once
// Everything a capture device of the sound system delivers in a while (stereo float,
// silent packets as zeros), for tests that check what was played.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_system.h"
#include "tests/support/eventually.h"

namespace vokari::testkit {

inline std::vector<float> record(platform::audio::AudioSystem& system, const std::string& device,
                                 std::chrono::milliseconds duration) {
  platform::audio::StreamFormat format;
  format.name = "escucha";
  auto stream = system.open_capture(device, format);
  EXPECT_TRUE(stream.has_value());
  std::vector<float> out;
  if (!stream) return out;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (!(*stream)->wait(std::chrono::milliseconds(20))) break;
    for (;;) {
      auto packet = (*stream)->next_packet();
      if (!packet || packet->frames == 0) break;
      if (packet->silent)
        out.insert(out.end(), packet->frames * 2, 0.0f);
      else
        out.insert(out.end(), packet->samples.begin(), packet->samples.end());
      (*stream)->release();
    }
  }
  return out;
}

// Waits until the default output has a session of each of `pids` (a player connected, a
// stream opened): whether it had within `limit`, which only a fault takes.
inline ::testing::AssertionResult sessions_of(platform::audio::AudioSystem& system,
                                              const std::vector<std::uint32_t>& pids,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto monitor = system.open_session_monitor();
  if (!monitor) return ::testing::AssertionFailure() << "no session monitor: " << monitor.error();
  std::vector<platform::audio::Session> seen;
  const auto all_there = [&] {
    auto sessions = (*monitor)->sessions();
    seen = sessions ? *sessions : std::vector<platform::audio::Session>{};
    return std::ranges::all_of(pids, [&](std::uint32_t pid) {
      return std::ranges::any_of(seen, [&](const auto& s) { return s.pid == pid; });
    });
  };
  if (eventually(all_there, limit)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the output's sessions are of processes";
  for (const auto& s : seen) failure << " " << s.pid;
  return failure;
}

}  // namespace vokari::testkit
