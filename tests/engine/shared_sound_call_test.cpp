// Shared sound end to end: two headless engines in call through the test signalling server
// and the Go test media server on loopback, over a private PulseAudio. The sharer has the
// media of the program on a sound system (device_engine_media): its call plays into the
// sound server, and its shared sound is captured there. Other programs play tones into the
// same server. What is checked is what the listener's mixer plays of the sharer's
// "sistema" track, and what the media server holds of it.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>

#include "media/factory/runtime.h"
#include "platform/audio/audio_system.h"
#include "src/engine/peer_messages.h"
#include "src/wasapi/media_glue.h"
#include "testing/call_demo/headless_media.h"
#include "testing/pulse/pulse_server.h"
#include "tests/engine/engine_pair.h"
#include "tests/support/sound_recording.h"
#include "tests/support/thread_names.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The listener's voice, which the sharer's machine plays; two other programs' tones.
constexpr double kListenerVoice = 600;
constexpr double kProgramTone = 1000;
constexpr double kOtherTone = 2000;
// A tone the sharer sends reads about 0.5 at the listener; one left out reads near 0.
constexpr double kHeard = 0.15;
constexpr double kAbsent = 0.03;

// "audio-compartido" and "audio-compartido-ritmo" as the system keeps thread names (15 bytes).
constexpr std::string_view kCaptureThreads = "audio-compartid";

class SharedSoundCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    PulseServer::Options options;
    options.sinks = {{"out", output_rate}, {"mic", output_rate}};
    pulse.emplace(options);
    ASSERT_TRUE(pulse->ok());
    system = platform::audio::pulse_audio_system();
    ASSERT_TRUE(media_server.ok());
    setup = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server.url(), media_server.secret());
    folder = pulse->dir() + "/datos";
    std::filesystem::create_directories(folder);
  }

  void TearDown() override { end_pair({&sharer, &listener}); }

  // The sharer on the private sound server, as the program's start-up makes it; the
  // listener with a tone for a voice. The sharer opens a room and admits the listener.
  void call() {
    auto choices = std::make_shared<wasapi::AudioChoices>();
    start_paired_engine(
        sharer, 1,
        device_engine_media(system, choices, folder, wasapi_source_factory(), wasapi::media_processor_factory()),
        *setup, media_server, clock, pool, [&](EngineInputs& in) {
          in.audio_choices = choices;
          in.data_folder = folder;
        });
    start_paired_engine(listener, 2, tone_media(kListenerVoice, listener_output), *setup, media_server, clock, pool);
    join_pair(sharer, listener);
  }

  static std::function<std::shared_ptr<wasapi::DirectAudioSource>(std::uint32_t, std::uint32_t)>
  wasapi_source_factory() {
    return [](std::uint32_t rate, std::uint32_t channels) -> std::shared_ptr<wasapi::DirectAudioSource> {
      return std::make_shared<wasapi::MediaAudioSource>(media::NativeAudioSource({}, rate, channels, 0));
    };
  }

  // The sharer's row at the listener.
  std::optional<ParticipantRow> row() const { return paired_row(listener, sharer); }

  // Waits until the listener hears every tone of `present` and none of `absent` (the
  // capture, the track and the jitter buffer settle first); false with what was heard.
  ::testing::AssertionResult hears(std::initializer_list<double> present, std::initializer_list<double> absent) {
    std::map<double, double> last;
    std::vector<double> all(present);
    all.insert(all.end(), absent.begin(), absent.end());
    const bool ok = eventually(
        [&] {
          last.clear();
          const auto left = listener_output->left();
          if (left.size() < 48'000) return false;
          const auto recent = std::span<const std::int16_t>(left).last(48'000);
          for (double hz : all) last[hz] = tone_level(recent, 48'000, hz);
          return std::ranges::all_of(present, [&](double hz) { return last[hz] > kHeard; }) &&
                 std::ranges::all_of(absent, [&](double hz) { return last[hz] < kAbsent; });
        },
        45s);
    if (ok) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the listener heard";
    for (const auto& [hz, level] : last) failure << " " << hz << " Hz at " << level << ";";
    failure << " the sharer's status \"" << sharer.state().share_status << "\"";
    // Where the sound stopped: at the sharer's capture, or on its way to the listener.
    failure << "; the sharer's captured peak since last read " << sharer.engine->shared_sound_level->exchange(0);
    if (const auto r = row())
      failure << "; the listener's mixer level of it " << listener.engine->mixer->level(r->shared_source);
    return failure;
  }

  // The sharer's tracks named `name` on the media server.
  std::size_t server_tracks(std::string_view name) {
    std::size_t n = 0;
    const std::string identity = engine::identity_of(sharer.key);
    for (const auto& room : media_server.get("/state").value("rooms", json::array()))
      for (const auto& p : room.value("participants", json::array()))
        if (p.value("identity", "") == identity)
          for (const auto& t : p.value("tracks", json::array()))
            if (t.value("name", "") == name) ++n;
    return n;
  }

  // The sound server's output rate, and the server: made before the engines, which play
  // into it, and gone after them.
  std::uint32_t output_rate = 48'000;
  std::optional<PulseServer> pulse;
  std::shared_ptr<platform::audio::AudioSystem> system;
  MediaServerProcess media_server;
  std::unique_ptr<test::ServerSetup> setup;
  std::string folder;
  asio::thread_pool pool{4};
  rt::SystemClock clock{pool.get_executor()};
  PairedEngine sharer, listener;
  std::shared_ptr<MixerRecording> listener_output = std::make_shared<MixerRecording>();
};

// The sharer shares one program, then everything but itself, then nothing: the listener
// hears exactly the sound chosen, on the sharer's "sistema" track, and never its own voice
// played back by the sharer's machine.
TEST_F(SharedSoundCallTest, TheListenerHearsTheChosenSoundOnTheSharersSistemaTrack) {
  auto program = pulse->play_tone("out", kProgramTone, 48'000, /*outside=*/true);
  auto other = pulse->play_tone("out", kOtherTone, 48'000, /*outside=*/true);
  call();
  if (HasFatalFailure()) return;
  EXPECT_EQ(server_tracks("sistema"), 0u);

  // One program: its tone and nothing else.
  sharer.send(command::SetShareAudio{.mode = SharedAudioMode::OneProgram, .process_id = program.pid()});
  ASSERT_TRUE(eventually([&] { return row() && row()->sends_shared_audio; }))
      << "no \"sistema\" reached the listener; the sharer's status \"" << sharer.state().share_status << "\"";
  EXPECT_EQ(sharer.state().shared_audio_mode, SharedAudioMode::OneProgram);
  EXPECT_EQ(sharer.state().shared_audio_pid, program.pid());
  EXPECT_TRUE(hears({kProgramTone}, {kOtherTone, kListenerVoice}));
  // On the sharer's shared-sound key of the listener's mixer, not on its voice key.
  ASSERT_TRUE(eventually([&] { return row()->shared_source != 0; }));
  const std::uint64_t voice_key = row()->voice_source, sound_key = row()->shared_source;
  EXPECT_TRUE(eventually([&] { return listener.engine->mixer->level(sound_key) > 0.2f; }));
  EXPECT_LT(listener.engine->mixer->level(voice_key), 0.01f) << "the sharer's microphone is silent";
  // The sharer's own tile shows the shared sound's level, and the listener's statistics
  // pass measures the track it receives.
  EXPECT_TRUE(eventually([&] { return sharer.engine->shared_sound_level->exchange(0) > 200; }));
  EXPECT_TRUE(eventually([&] { return row()->shared_audio_figures.has_value(); }));

  // The sharer's machine plays the listener's voice...
  const auto played = record(*system, "out.monitor", 1s);
  EXPECT_GT(tone_level(played, 48'000, kListenerVoice, 2), 0.05) << "the sharer does not play its call";

  // ...and everything but the sharer leaves it out: both programs, and not that voice.
  sharer.send(command::SetShareAudio{.mode = SharedAudioMode::AllButThis, .process_id = 0});
  EXPECT_TRUE(hears({kProgramTone, kOtherTone}, {kListenerVoice}));
  EXPECT_EQ(sharer.state().shared_audio_mode, SharedAudioMode::AllButThis);
  EXPECT_EQ(server_tracks("sistema"), 1u) << "a switch keeps the one track";
  EXPECT_TRUE(eventually([&] { return threads_named(kCaptureThreads) == 2; }))
      << threads_named(kCaptureThreads) << " threads of the capture and its pump";

  // Once every program is quiet the sharer is told that silence arrives (after 6 s).
  EXPECT_FALSE(sharer.state().shared_audio_silent);
  program.stop();
  other.stop();
  EXPECT_TRUE(eventually([&] { return sharer.state().shared_audio_silent; }));

  // Nothing: the track goes from the server and the listener, and no capture thread stays.
  sharer.send(command::SetShareAudio{.mode = SharedAudioMode::None, .process_id = 0});
  EXPECT_TRUE(eventually([&] { return server_tracks("sistema") == 0; })) << media_server.get("/state").dump();
  EXPECT_TRUE(eventually([&] { return row() && !row()->sends_shared_audio; }));
  EXPECT_TRUE(eventually([&] { return threads_named(kCaptureThreads) == 0; }));
  EXPECT_EQ(sharer.state().shared_audio_mode, SharedAudioMode::None);
  EXPECT_TRUE(eventually([&] { return !sharer.state().shared_audio_silent; }));
}

// A machine whose output runs at 44,100 Hz: the shared sound is captured and sent at that
// rate, on a source and a "sistema" made again for it, and the listener hears it.
class SharedSoundAt44100 : public SharedSoundCallTest {
 protected:
  SharedSoundAt44100() { output_rate = 44'100; }
};

TEST_F(SharedSoundAt44100, TheTrackIsMadeAgainAtTheOutputsRateAndHeard) {
  auto program = pulse->play_tone("out", kProgramTone, 44'100, /*outside=*/true);
  call();
  if (HasFatalFailure()) return;
  sharer.send(command::SetShareAudio{.mode = SharedAudioMode::OneProgram, .process_id = program.pid()});
  ASSERT_TRUE(eventually([&] { return row() && row()->sends_shared_audio; }))
      << "no \"sistema\" reached the listener; the sharer's status \"" << sharer.state().share_status << "\"";
  EXPECT_TRUE(hears({kProgramTone}, {kListenerVoice}));
  EXPECT_EQ(server_tracks("sistema"), 1u);
}

}  // namespace
}  // namespace vokari::testkit
