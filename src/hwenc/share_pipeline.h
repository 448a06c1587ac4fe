#pragma once
// The encoder pipeline of a share sent through our own H.264 encoder: the rate control
// decides per frame, the encoder is (re)made when the picture size or the input kind
// changes, and its output goes to the track's pre-encoded source while the leaky bit
// budget grows by what was sent. Used by the sending thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/hwenc/h264_encoder.h"
#include "src/hwenc/rate_control.h"

namespace vokari::hwenc {

// Where the pictures come from: a capture session's own frames, or frames in memory.
enum class EncoderInput : uint8_t { CaptureFrames = 0, Uploaded = 1 };

// The pre-encoded source of the shared track.
class PreEncodedTrack : public TrackFeedback {
 public:
  // Hands one access unit to the media library; the outcome is not needed.
  virtual void push(const EncodedPacket& packet, uint32_t width, uint32_t height) = 0;
};

// What the pipeline reports to the call engine.
class EncoderReports {
 public:
  virtual ~EncoderReports() = default;
  // The encoder in use, as the share statistics show it.
  virtual void set_encoder_name(const std::string& name) = 0;
  // The encoder could not be made or failed; the engine falls back to software.
  virtual void encoder_failed(const std::string& text) = 0;
};

inline constexpr std::string_view kGraphicsSuffix = " (gráfica)";

class ShareEncoderPipeline {
 public:
  using Time = ShareRateControl::Time;
  using Candidates = std::function<std::vector<EncoderCandidate>()>;

  // `configured_fps` is the engine's frame-rate cap, read at every decision and setup.
  ShareEncoderPipeline(uint32_t bitrate_cap, const std::atomic<uint32_t>& configured_fps, PreEncodedTrack& track,
                       EncoderReports& reports, Candidates candidates, Time now);

  // The decision for the next frame; a new target from the congestion control also goes
  // to the encoder.
  RateDecision rate_control(Time now, uint32_t width, uint32_t height);

  // Replaces the encoder; true when a new one exists. On failure the encoder-failed
  // report carries the error.
  bool setup(EncoderInput input, uint32_t width, uint32_t height);

  // Whether the current encoder was made for this input and size.
  bool has_encoder_for(EncoderInput input, uint32_t width, uint32_t height) const;
  HwEncoder* encoder() { return encoder_.get(); }

  // Pushes the output of one encode call for the frame decided on at `decided`; true when
  // the call succeeded (with or without packets). A failed call drops the encoder and is
  // reported.
  bool deliver(std::expected<std::vector<EncodedPacket>, std::string> result, uint32_t width, uint32_t height,
               Time decided);

  // Waits up to `limit` for the output of a picture the encoder still has in flight and
  // pushes it; returns at once when there is none. A failure drops the encoder and is
  // reported.
  void collect(std::chrono::microseconds limit);

  const ShareRateControl& rates() const { return rates_; }

 private:
  ShareRateControl rates_;
  const std::atomic<uint32_t>& configured_fps_;
  PreEncodedTrack& track_;
  EncoderReports& reports_;
  Candidates candidates_;
  // Pushes packets to the track; their bits in total.
  double push(const std::vector<EncodedPacket>& packets, uint32_t width, uint32_t height);

  std::unique_ptr<HwEncoder> encoder_;
  EncoderInput input_ = EncoderInput::Uploaded;
  uint32_t width_ = 0, height_ = 0;
};

}  // namespace vokari::hwenc
