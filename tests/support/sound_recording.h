#pragma once
// Everything a capture device of the sound system delivers in a while (stereo float,
// silent packets as zeros), for tests that check what was played.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/audio/audio_system.h"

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

}  // namespace vokari::testkit
