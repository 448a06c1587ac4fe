#pragma once
// The program's audio endpoints: the device lists and default names for the settings,
// the user's choice of input and output device, opening the chosen endpoint (or the
// default one when it cannot be had), and the loopback capture of one process tree.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_system.h"

namespace vokari::wasapi {

using platform::audio::AudioSystem;
using platform::audio::CaptureStream;
using platform::audio::Flow;
using platform::audio::RenderStream;
using platform::audio::StreamFormat;
using AudioError = platform::audio::Error;

// One endpoint for the settings lists.
struct AudioDevice {
  std::string id;
  std::string name;

  bool operator==(const AudioDevice&) const = default;
};

inline constexpr std::string_view kActivationTimeoutText = "El sistema no abrió la captura de audio";
inline constexpr std::string_view kNoAudioClientText = "sin cliente de audio";
inline constexpr std::chrono::milliseconds kActivationTimeout{5000};

// The user's device choices, shared by the engine (writer) and the audio threads, which
// read them each time they open a stream. Empty means the system's default.
class AudioChoices {
 public:
  std::optional<std::string> input_device() const;
  void set_input_device(std::optional<std::string> id);
  std::optional<std::string> output_device() const;
  // Replaces the choice, then raises the generation: a playout stream opened before sees
  // the new generation and opens again.
  void set_output_device(std::optional<std::string> id);
  uint32_t output_generation() const { return output_generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex input_mutex_;
  std::optional<std::string> input_device_;
  mutable std::mutex output_mutex_;
  std::optional<std::string> output_device_;
  std::atomic<uint32_t> output_generation_{0};
};

// Active endpoints in the system's order; empty when nothing can be read.
std::vector<AudioDevice> list_endpoints(AudioSystem& system, Flow flow);
// The default endpoint's name; nothing on any failure.
std::optional<std::string> default_endpoint_name(AudioSystem& system, bool capture);

// The endpoint `id`, or the default one when there is no id or it cannot be opened (for
// example, it was unplugged). Fails only when the default cannot be opened either.
std::expected<std::unique_ptr<CaptureStream>, AudioError> open_capture_endpoint(AudioSystem& system,
                                                                                const std::optional<std::string>& id,
                                                                                const StreamFormat& format);
std::expected<std::unique_ptr<RenderStream>, AudioError> open_render_endpoint(AudioSystem& system,
                                                                              const std::optional<std::string>& id,
                                                                              const StreamFormat& format);

// Loopback capture of process `pid`'s tree, or of everything but it (`exclude`). The
// system answers asynchronously; without an answer within `timeout` this fails with
// kActivationTimeoutText, and an answer without a stream fails with kNoAudioClientText.
// An answer that comes after the time-out is dropped.
std::expected<std::unique_ptr<CaptureStream>, AudioError> process_loopback_activate(
    AudioSystem& system, uint32_t pid, bool exclude, const StreamFormat& format,
    std::chrono::milliseconds timeout = kActivationTimeout);

}  // namespace vokari::wasapi
