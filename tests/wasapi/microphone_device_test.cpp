#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/wasapi/media_glue.h"
#include "src/wasapi/microphone.h"
#include "testing/pulse/pulse_server.h"
#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using namespace std::chrono_literals;

using testkit::RecordingSource;

// A tone played into the microphone's sink reaches the voice source in exact 480-sample
// frames, through the media library's processing module and the noise reducer.
TEST(MicrophoneDevice, ToneReachesTheVoiceSourceInExactFrames) {
  testkit::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto voice = std::make_shared<RecordingSource>();
  MicContext context = testkit::fresh_mic_context(voice);
  context.make_processor = media_processor_factory();
  auto stop = context.stop;
  auto mixer = context.mixer;
  auto level = context.mic_level;
  auto player = server.play_tone("mic", 1000);
  std::jthread microfono([context, system = platform::audio::pulse_audio_system()]() mutable {
    mic_capture_thread(std::move(context), system, std::make_shared<AudioChoices>());
  });
  // At least 1.5 s, and on until the tone has come through (the player, the sound server
  // and the capture each start at their own pace on a loaded machine), at most 30 s.
  auto tone_through = [&] {
    std::lock_guard lock(voice->mutex);
    if (voice->frames.size() <= 100) return false;
    std::vector<int16_t> last;
    for (auto f = voice->frames.rbegin(); f != voice->frames.rend() && last.size() < 24'000; ++f)
      last.insert(last.begin(), f->begin(), f->end());
    return testkit::tone_level(std::span<const int16_t>(last).last(std::min<std::size_t>(last.size(), 24'000)), 48'000,
                               1000) > 0.2;
  };
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms ||
         (std::chrono::steady_clock::now() - start < 30s && !tone_through())) {
    std::this_thread::sleep_for(100ms);
  }
  *stop = true;
  microfono.join();

  EXPECT_FALSE(mixer->processing().empty());  // the module outlives the thread
  std::lock_guard lock(voice->mutex);
  ASSERT_GT(voice->frames.size(), 100u);
  std::vector<int16_t> all;
  for (const auto& frame : voice->frames) {
    EXPECT_EQ(frame.size(), 480u);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  const auto recent = std::span<const int16_t>(all).last(24'000);
  EXPECT_GT(testkit::tone_level(recent, 48'000, 1000), 0.2);
  EXPECT_GT(level->load(), 200u);
}

TEST(MicrophoneDevice, RefreshListsDevicesAndReadsTheStoredProfile) {
  testkit::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = platform::audio::pulse_audio_system();
  const auto folder = std::filesystem::path(server.dir());

  auto settings = refresh_audio_settings(*system, folder);  // no ruido.txt
  EXPECT_EQ(settings.file_status.state, ruido::NoiseProfileState::None);
  EXPECT_EQ(settings.default_input_name, "Microfono");
  EXPECT_EQ(settings.default_output_name, "out");
  EXPECT_EQ(settings.output_devices, (std::vector<AudioDevice>{{"out", "out"}, {"mic", "mic"}}));
  EXPECT_EQ(settings.input_devices.size(),
            2u);  // the test server's silent source and the microphone

  std::string profile;
  for (int i = 0; i < 513; ++i) profile += (i ? " " : "") + std::string("0.001");
  std::ofstream(folder / "ruido.txt") << profile;
  settings = refresh_audio_settings(*system, folder);
  EXPECT_EQ(settings.file_status.state, ruido::NoiseProfileState::Valid);

  std::ofstream(folder / "ruido.txt") << "roto";
  EXPECT_EQ(refresh_audio_settings(*system, folder).file_status.state, ruido::NoiseProfileState::None);
}

}  // namespace
}  // namespace vokari::wasapi
