#pragma once
// The microphone path: what the capture device delivers becomes the 10 ms frames of the
// voice track. Stereo float is mixed down to mono 16-bit, gated by push-to-talk, run
// through the audio-processing module (echo cancellation against the mixer's reverse
// stream, levelling, high-pass filter) and the noise reducer, metered, and pushed into
// the voice source. Runs on the thread "microfono".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "src/mixer/mixer.h"
#include "src/ruido/noise.h"
#include "src/wasapi/device_stream.h"
#include "src/wasapi/endpoints.h"
#include "src/wasapi/voice_source.h"
#include "utils/async/stop_flag.h"

namespace vokari::wasapi {

inline constexpr std::size_t kMicFrameSamples = 480;  // 10 ms at 48,000 Hz, mono
inline constexpr uint32_t kMicRate = 48'000;
inline constexpr int32_t kMicStreamDelayMs = 50;

// The engine's switches, read at every 10 ms frame.
struct MicFlags {
  std::atomic<bool> leveling{false};
  std::atomic<bool> noise_reduction{false};
  std::atomic<bool> echo_cancel{false};
  std::atomic<bool> push_to_talk{false};
};

// The noise reducer behind the mutex it shares with the engine's measurement command.
struct NoiseHolder {
  std::mutex mutex;
  ruido::NoiseProcessor processor;
};

// Whether Control and Space are both held down now.
class PushToTalkKeys {
 public:
  virtual ~PushToTalkKeys() = default;
  virtual bool held() = 0;
};

// The display's key state; nothing without a display (push-to-talk then holds the
// microphone silent). Used by one microphone thread at a time.
std::shared_ptr<PushToTalkKeys> display_push_to_talk_keys();

// Builds a processing module: echo cancellation and gain control as given, high-pass
// filter on, noise suppression off.
using ProcessorFactory =
    std::function<std::unique_ptr<mixer::AudioProcessor>(bool echo_cancellation, bool gain_control)>;

// What the engine hands to a new microphone thread; all of it shared with the engine.
struct MicContext {
  std::shared_ptr<MicFlags> flags;
  std::shared_ptr<mixer::Mixer> mixer;  // its processing holder keeps the module
  rt::StopFlag stop;
  std::shared_ptr<NoiseHolder> noise;
  // A finished measurement (accepted or rejected), for the shared call state: stores it
  // as the shown noise profile and clears "measuring". Called under the noise lock.
  std::function<void(const ruido::NoiseProfileStatus&)> publish_measurement;
  std::shared_ptr<std::atomic<uint32_t>> mic_level;  // thousandths of full scale
  std::shared_ptr<DirectAudioSource> voice;
  std::shared_ptr<PushToTalkKeys> keys;
  ProcessorFactory make_processor;
  std::filesystem::path data_folder;  // where ruido.txt lives
};

// The per-packet path of one microphone thread.
class MicPath {
 public:
  explicit MicPath(MicContext context);

  // Builds the first module from the current flags and puts it in the holder.
  void start();
  // One packet of interleaved stereo floats (an odd count loses its last sample).
  void process_samples(std::span<const float> samples);

  // Levelling, noise reduction, echo: as the current module was built.
  struct Flags {
    bool leveling = false;
    bool noise_reduction = false;
    bool echo_cancel = false;
    bool operator==(const Flags&) const = default;
  };

 private:
  Flags read_flags() const;
  void process_frame();

  MicContext context_;
  std::vector<int16_t> pending_;
  Flags last_flags_;
  float packet_peak_ = 0;
};

// (left + right) / 2, clamped, to 16 bits: (1, −1) → 0, (1, 1) → 32,767, (−1, −1) → −32,767.
int16_t downmix_sample(float left, float right);

// Body of the thread "microfono": the device stream of the chosen input device (or the
// default), 48,000 Hz stereo, 200 ms buffer, 1 s retry pause, until the stop flag is set.
void mic_capture_thread(MicContext context, std::shared_ptr<AudioSystem> system, std::shared_ptr<AudioChoices> choices);

// What the settings page shows: both device lists, the default names and the status of
// the stored noise profile (state None when ruido.txt cannot be read).
struct AudioSettings {
  std::vector<AudioDevice> input_devices;
  std::vector<AudioDevice> output_devices;
  std::optional<std::string> default_input_name;
  std::optional<std::string> default_output_name;
  ruido::NoiseProfileStatus file_status;
};
AudioSettings refresh_audio_settings(AudioSystem& system, const std::filesystem::path& data_folder);
// The status to show after a refresh: the file's only while nothing else is shown, so a
// measurement result is never overwritten.
ruido::NoiseProfileStatus refreshed_noise_status(const ruido::NoiseProfileStatus& shown,
                                                 const ruido::NoiseProfileStatus& file);

}  // namespace vokari::wasapi
