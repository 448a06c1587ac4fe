#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/audio/audio_system.h"
#include "platform/audio/process_table.h"
#include "testing/pulse/pulse_server.h"
#include "tests/support/sound_recording.h"

namespace vokari::platform::audio {
namespace {

using namespace std::chrono_literals;
using testkit::PulseServer;
using testkit::tone_level;

StreamFormat format(uint32_t rate = 48'000) {
  StreamFormat f;
  f.rate = rate;
  f.name = "prueba";
  return f;
}

// Everything the stream captures in `duration` (silent packets as zeros).
std::vector<float> capture_for(CaptureStream& stream, std::chrono::milliseconds duration) {
  std::vector<float> out;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    auto woke = stream.wait(50ms);
    EXPECT_TRUE(woke.has_value()) << woke.error();
    if (!woke) break;
    for (;;) {
      auto packet = stream.next_packet();
      EXPECT_TRUE(packet.has_value());
      if (!packet || packet->frames == 0) break;
      if (packet->silent)
        out.insert(out.end(), packet->frames * 2, 0.0f);
      else
        out.insert(out.end(), packet->samples.begin(), packet->samples.end());
      stream.release();
    }
  }
  return out;
}

// The last `seconds` of a capture, where every source has settled.
std::span<const float> tail(const std::vector<float>& samples, double seconds, uint32_t rate = 48'000) {
  const auto n = std::min(samples.size(), static_cast<std::size_t>(seconds * rate) * 2);
  return std::span<const float>(samples).last(n);
}

TEST(PulseAudio, ListsEndpointsDefaultsAndRate) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = pulse_audio_system();

  // A sink's monitor is no microphone: only the real capture devices are listed (the test
  // server's silent source is one).
  EXPECT_EQ(system->list_endpoints(Flow::Capture),
            (std::vector<Endpoint>{{"silencio", "silencio"}, {"microfono", "Microfono"}}));
  EXPECT_EQ(system->list_endpoints(Flow::Render), (std::vector<Endpoint>{{"out", "out"}, {"mic", "mic"}}));
  EXPECT_EQ(system->default_endpoint(Flow::Capture), (Endpoint{"microfono", "Microfono"}));
  EXPECT_EQ(system->default_endpoint(Flow::Render), (Endpoint{"out", "out"}));
  EXPECT_EQ(system->default_render_rate(), 48'000u);

  EXPECT_TRUE(system->open_capture(std::nullopt, format()).has_value());
  EXPECT_FALSE(system->open_capture("desenchufado", format()).has_value());
  EXPECT_FALSE(system->open_render("desenchufado", format()).has_value());
}

TEST(PulseAudio, WithoutMicrophoneThereIsNoCaptureEndpoint) {
  PulseServer server({.sinks = {{"out", 44'100}}, .microphone = false, .keep_running = false});
  ASSERT_TRUE(server.ok());
  auto system = pulse_audio_system();
  EXPECT_TRUE(system->list_endpoints(Flow::Capture).empty());
  EXPECT_EQ(system->default_endpoint(Flow::Capture), std::nullopt);
  EXPECT_EQ(system->default_render_rate(), 44'100u);
}

TEST(PulseAudio, WithoutServerNothingIsListedAndNothingOpens) {
  setenv("PULSE_SERVER", "unix:/nonexistent/vokari-no-server", 1);
  auto system = pulse_audio_system();
  EXPECT_TRUE(system->list_endpoints(Flow::Render).empty());
  EXPECT_EQ(system->default_endpoint(Flow::Render), std::nullopt);
  EXPECT_EQ(system->default_render_rate(), std::nullopt);
  EXPECT_FALSE(system->open_render(std::nullopt, format()).has_value());
  unsetenv("PULSE_SERVER");
}

TEST(PulseAudio, RenderedToneIsHeardOnTheSinkMonitorAndMicrophoneHearsItsSink) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = pulse_audio_system();
  auto monitor = system->open_capture("out.monitor", format());
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  auto microphone = system->open_capture(std::nullopt, format());
  ASSERT_TRUE(microphone.has_value()) << microphone.error();
  auto speaker = system->open_render(std::nullopt, format());
  ASSERT_TRUE(speaker.has_value()) << speaker.error();
  auto player = server.play_tone("mic", 700);

  // Render 1 kHz on the default output, capturing both devices meanwhile, until each
  // capture's last half second holds its tone (a loaded machine can take seconds to start
  // a stream, and the first second captured may still be silence).
  std::vector<float> heard, spoken;
  std::size_t rendered = 0;
  constexpr std::size_t kSecond = 2 * 48'000;
  const auto start = std::chrono::steady_clock::now();
  auto checked = start;
  const auto settled = [&] {
    if (heard.size() < kSecond || spoken.size() < kSecond) return false;
    if (std::chrono::steady_clock::now() < checked + 100ms) return false;
    checked = std::chrono::steady_clock::now();
    return tone_level(tail(heard, 0.5), 48'000, 1000, 2) > 0.3 && tone_level(tail(spoken, 0.5), 48'000, 700, 2) > 0.3;
  };
  while (std::chrono::steady_clock::now() < start + 1500ms ||
         (!settled() && std::chrono::steady_clock::now() < start + 20s)) {
    auto woke = (*speaker)->wait(5ms);
    ASSERT_TRUE(woke.has_value()) << woke.error();
    auto free = (*speaker)->free_frames();
    ASSERT_TRUE(free.has_value());
    ASSERT_LE(*free, (*speaker)->buffer_frames());
    if (*free > 0) {
      auto out = (*speaker)->buffer(*free);
      for (std::size_t i = 0; i < *free; ++i, ++rendered)
        out[2 * i] = out[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * rendered / 48'000.0));
      ASSERT_TRUE((*speaker)->commit(*free).has_value());
    }
    auto more = capture_for(**monitor, 1ms);
    heard.insert(heard.end(), more.begin(), more.end());
    more = capture_for(**microphone, 1ms);
    spoken.insert(spoken.end(), more.begin(), more.end());
  }
  EXPECT_GT(tone_level(tail(heard, 0.5), 48'000, 1000, 2), 0.3);
  EXPECT_LT(tone_level(tail(heard, 0.5), 48'000, 700, 2), 0.02);
  EXPECT_GT(tone_level(tail(spoken, 0.5), 48'000, 700, 2), 0.3);
  EXPECT_LT(tone_level(tail(spoken, 0.5), 48'000, 1000, 2), 0.02);
}

// Two programs play different tones; a loopback of one program's tree hears only its tone,
// a loopback of everything but that tree only the other.
TEST(PulseAudio, LoopbackIncludesOrExcludesOneProcessTree) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = pulse_audio_system();
  auto first = server.play_tone("out", 500);
  auto second = server.play_tone("out", 1300);
  ASSERT_TRUE(testkit::sessions_of(*system, {first.pid(), second.pid()}));  // both clients connected

  for (bool exclude : {false, true}) {
    SCOPED_TRACE(exclude ? "exclude" : "include");
    CaptureResult result = std::unexpected(Error("no completion"));
    system->activate_loopback({first.pid(), exclude}, format(), [&](CaptureResult r) { result = std::move(r); });
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_NE(*result, nullptr);
    // Captured until its last 0.6 s hold the included tone (the players may still be
    // starting on a loaded machine), or for 20 s.
    const double included_hz = exclude ? 1300 : 500;
    std::vector<float> captured;
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      const auto more = capture_for(**result, 300ms);
      captured.insert(captured.end(), more.begin(), more.end());
      if (captured.size() >= 2 * 48'000 && tone_level(tail(captured, 0.6), 48'000, included_hz, 2) > 0.3) break;
    }
    const double included = tone_level(tail(captured, 0.6), 48'000, included_hz, 2);
    const double left_out = tone_level(tail(captured, 0.6), 48'000, exclude ? 500 : 1300, 2);
    EXPECT_GT(included, 0.3);
    EXPECT_LT(left_out, 0.02);
  }
}

TEST(PulseAudio, LoopbackOfAnEndedProcessFails) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto player = server.play_tone("out", 500);
  const uint32_t ended = player.pid();
  player.stop();
  CaptureResult result;
  pulse_audio_system()->activate_loopback({ended, false}, format(), [&](CaptureResult r) { result = std::move(r); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "el proceso " + std::to_string(ended) + " no existe");
}

TEST(PulseAudio, LoopbackWithNothingPlayingGivesSilenceOnTime) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  CaptureResult result = std::unexpected(Error("no completion"));
  pulse_audio_system()->activate_loopback({current_process_id(), true}, format(),
                                          [&](CaptureResult r) { result = std::move(r); });
  ASSERT_TRUE(result.has_value()) << result.error();
  // Paced by its own clock: half a second of frames, all silent, takes at least half a
  // second to come (a loaded machine may take longer: a reader that falls behind by more
  // than the buffer loses what it missed, so the count read in a set time says nothing).
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> captured;
  while (captured.size() < 2u * 24'000 && std::chrono::steady_clock::now() - start < 20s) {
    const auto more = capture_for(**result, 50ms);
    captured.insert(captured.end(), more.begin(), more.end());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(captured.size(), 2u * 24'000);
  EXPECT_GE(took, 480ms);
  EXPECT_TRUE(std::ranges::all_of(captured, [](float s) { return s == 0.0f; }));
}

TEST(PulseAudio, SessionsOfTheDefaultOutputWithPeakMeters) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto monitor = pulse_audio_system()->open_session_monitor();
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  auto player = server.play_tone("out", 440);
  auto elsewhere = server.play_tone("mic", 440);  // not the default output

  std::optional<Session> session;
  for (int i = 0; i < 50 && !session; ++i) {
    (*monitor)->pause(50ms);
    auto sessions = (*monitor)->sessions();
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    for (const auto& s : *sessions) {
      EXPECT_NE(s.pid, elsewhere.pid());
      if (s.pid == player.pid()) session = s;
    }
  }
  ASSERT_TRUE(session.has_value());
  auto meter = (*monitor)->meter(session->id);
  ASSERT_NE(meter, nullptr);
  float peak = 0;
  for (int i = 0; i < 20 && peak < 0.4f; ++i) {
    (*monitor)->pause(50ms);
    peak = meter->peak().value_or(0);
  }
  EXPECT_NEAR(peak, 0.5f, 0.05f);

  player.stop();
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    (*monitor)->pause(50ms);
    auto sessions = (*monitor)->sessions();
    ASSERT_TRUE(sessions.has_value());
    gone = std::ranges::none_of(*sessions, [&](const Session& s) { return s.id == session->id; });
  }
  EXPECT_TRUE(gone);
  EXPECT_NE(meter->peak().value_or(0), 0.5f);  // a failed or silent meter
}

}  // namespace
}  // namespace vokari::platform::audio
