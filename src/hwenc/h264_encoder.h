#pragma once
// Our own H.264 encoder for shared screens and windows. BGRA pictures in memory are
// converted to NV12 and encoded by the first candidate back-end that opens (a hardware
// one first where the machine has a render node, then software), with a constant frame
// rate, no B-frames, a key frame every ten seconds and a peak-constrained bit rate.
//
// The encoder is driven like an asynchronous hardware encoder, by events it polls
// without waiting: "need input" grants one input credit, "have output" hands over one
// packet (or a changed output format, which is accepted and encoding goes on). An encode
// call waits at most 250 ms for a credit, then drains every pending event. A back-end
// that encodes on a thread of its own has a picture in flight after the call: its owner
// collects that output as soon as it is ready (`drain`, while it waits for its next
// frame), so no output waits for the next frame. One thread uses an encoder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "utils/changed_area.h"

namespace vokari::hwenc {

inline constexpr std::string_view kTooSmallText = "imagen muy chica para codificar";
inline constexpr std::string_view kNoEncoderText = "esta gráfica no tiene codificador H.264 por hardware";
inline constexpr std::string_view kStalledText = "el codificador por hardware no pide cuadros";
inline constexpr std::string_view kDefaultEncoderName = "Codificador por hardware";

inline constexpr uint32_t kMinEncoderSide = 64;
inline constexpr uint32_t kMinEncoderBitrate = 100'000;
inline constexpr std::chrono::milliseconds kInputWaitLimit{250};
inline constexpr std::chrono::microseconds kInputPollSleep{500};

// What an encoder is opened with: even width and height of at least 64, a frame rate of
// at least 1, the bit rate in bit/s.
struct EncoderParams {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint32_t bitrate = 1'000'000;
};

// VBV buffer for a bit rate: two frames' worth of bits.
inline uint32_t encoder_buffer_bits(uint32_t bitrate, uint32_t fps) { return bitrate / (fps == 0 ? 1 : fps) * 2; }

// A picture in memory: B, G, R, A bytes per pixel, rows `stride` bytes apart. At least
// the encoder's size; a larger picture is cropped to it from the top-left corner.
// `changed` is where it differs from the picture handed to the same encoder before it
// (everything when not known): a back-end may convert only that part.
struct BgraPicture {
  std::span<const uint8_t> pixels;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  ChangedArea changed;
};

// One access unit, Annex B.
struct EncodedPacket {
  std::vector<uint8_t> data;
  int64_t timestamp_us = 0;
  bool key = false;
};

enum class EncoderEvent : uint8_t { None, NeedInput, HaveOutput };

// The output format changed; the back-end must take it again before going on.
struct StreamChange {};
using BackendOutput = std::variant<EncodedPacket, StreamChange>;

// One opened encoder under the event model. Errors are display texts.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // Takes at most one event without waiting.
  virtual std::expected<EncoderEvent, std::string> poll_event() = 0;
  // Converts and queues one picture; called only with an input credit.
  virtual std::expected<void, std::string> process_input(const BgraPicture& picture, int64_t timestamp_us,
                                                         bool key) = 0;
  // Called once per "have output" event.
  virtual std::expected<BackendOutput, std::string> process_output() = 0;
  // Accepts the changed output format after a StreamChange.
  virtual std::expected<void, std::string> renegotiate_output() = 0;
  // Failures are ignored: the old rate stays.
  virtual void set_bitrate(uint32_t bitrate, uint32_t buffer_bits) = 0;
  // Whether a picture is still being encoded, its output not yet polled.
  virtual bool in_flight() const { return false; }
  // Waits up to `limit` for an event; returns at once when one is waiting. A back-end
  // without a thread of its own has nothing to wake it: it sleeps the limit.
  virtual void wait_event(std::chrono::microseconds limit) { std::this_thread::sleep_for(limit); }
};

using BackendResult = std::expected<std::unique_ptr<EncoderBackend>, std::string>;

struct EncoderCandidate {
  std::string name;  // empty: kDefaultEncoderName
  std::function<BackendResult(const EncoderParams&)> open;
};

// FFmpeg encoders by name, in the given order, each that this build of the library has:
// "h264_vaapi" encodes on `render_node` (a candidate that fails without one), "libx264"
// in software. The codec libraries are opened with the first call; when they cannot be,
// the only candidate fails with the reason.
std::vector<EncoderCandidate> libav_candidates(const std::vector<std::string>& encoder_names,
                                               const std::optional<std::string>& render_node);
// The first render node of the machine (/dev/dri/renderD128 ...), if any.
std::optional<std::string> find_render_node();
// The setting's default: VA-API first when a render node exists, then libx264.
std::vector<EncoderCandidate> default_candidates();

class HwEncoder {
 public:
  // Width and height below 64 fail with kTooSmallText; odd values lose bit 0; a frame
  // rate of 0 counts as 1. The first candidate that opens is used; when all fail, the
  // last one's error is returned; with no candidate at all, kNoEncoderText.
  static std::expected<std::unique_ptr<HwEncoder>, std::string> create(uint32_t width, uint32_t height, uint32_t fps,
                                                                       uint32_t bitrate,
                                                                       std::vector<EncoderCandidate> candidates);
  ~HwEncoder();
  HwEncoder(const HwEncoder&) = delete;
  HwEncoder& operator=(const HwEncoder&) = delete;

  // Raised to at least 100,000 bit/s.
  void set_bitrate(uint32_t bitrate);

  // Encodes one picture; the packets that came out (possibly none), or an error.
  std::expected<std::vector<EncodedPacket>, std::string> encode(const BgraPicture& picture, int64_t timestamp_us,
                                                                bool key);

  // The output of a picture still in flight: waits up to `limit` for it, then takes every
  // pending event. Nothing in flight: nothing is waited for.
  std::expected<std::vector<EncodedPacket>, std::string> drain(std::chrono::microseconds limit);
  bool in_flight() const { return backend_->in_flight(); }

  // Takes at most one event; true when there was one.
  std::expected<bool, std::string> poll_event(std::vector<EncodedPacket>& out);

  const std::string& name() const { return name_; }
  uint32_t width() const { return params_.width; }
  uint32_t height() const { return params_.height; }
  uint32_t fps() const { return params_.fps; }
  uint32_t bitrate() const { return params_.bitrate; }
  uint32_t input_credits() const { return credits_; }

 private:
  HwEncoder(std::unique_ptr<EncoderBackend> backend, EncoderParams params, std::string name);
  // Takes events until none is waiting.
  std::expected<void, std::string> poll_all(std::vector<EncodedPacket>& out);

  std::unique_ptr<EncoderBackend> backend_;
  EncoderParams params_;
  std::string name_;
  uint32_t credits_ = 0;
};

// Whether an encoder of 640 x 360 at 30 frames a second and 1,000,000 bit/s can be made
// with the default candidates; tried once per process.
bool hw_encoder_probe();

}  // namespace vokari::hwenc
