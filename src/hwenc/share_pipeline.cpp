/*
 * Ties the rate control, the current encoder and the track together for one share. A frame is
 * first decided on in rate_control(), setup() makes an encoder where has_encoder_for() finds none
 * that fits, and deliver() or collect() passes the packets to the track and their bits back to the
 * rate control. An encoder error in either of those drops the encoder, so a new setup() is needed
 * before encoding goes on.
 */
#include "src/hwenc/share_pipeline.h"

namespace vokari::hwenc {

ShareEncoderPipeline::ShareEncoderPipeline(uint32_t bitrate_cap, const std::atomic<uint32_t>& configured_fps,
                                           PreEncodedTrack& track, EncoderReports& reports, Candidates candidates,
                                           Time now)
    : rates_(bitrate_cap, now),
      configured_fps_(configured_fps),
      track_(track),
      reports_(reports),
      candidates_(std::move(candidates)) {}

RateDecision ShareEncoderPipeline::rate_control(Time now, uint32_t width, uint32_t height) {
  RateOutcome out = rates_.decide(now, width, height, configured_fps_.load(), track_);
  // With no encoder the target is still kept in rates_, and setup() starts the next one from it.
  if (out.new_target && encoder_) encoder_->set_bitrate(*out.new_target);
  return out.decision;
}

bool ShareEncoderPipeline::setup(EncoderInput input, uint32_t width, uint32_t height) {
  // The old encoder is released before its successor is made, so a failure below leaves none and
  // has_encoder_for() answers false whatever size is stored.
  encoder_.reset();
  input_ = input;
  const uint32_t fps = configured_fps_.load();
  auto made = HwEncoder::create(width, height, fps == 0 ? 1 : fps, rates_.target_bitrate(), candidates_());
  if (!made) {
    reports_.encoder_failed(made.error());
    return false;
  }
  encoder_ = std::move(*made);
  width_ = width;
  height_ = height;
  reports_.set_encoder_name(encoder_->name() + std::string(kGraphicsSuffix));
  return true;
}

bool ShareEncoderPipeline::has_encoder_for(EncoderInput input, uint32_t width, uint32_t height) const {
  return encoder_ && input_ == input && width_ == width && height_ == height;
}

bool ShareEncoderPipeline::deliver(std::expected<std::vector<EncodedPacket>, std::string> result, uint32_t width,
                                   uint32_t height, Time decided) {
  if (!result) {
    encoder_.reset();
    reports_.encoder_failed(result.error());
    return false;
  }
  // An empty result adds 0 bits but still moves the spacing rule on to this decision time.
  rates_.on_encoded(decided, push(*result, width, height));
  return true;
}

void ShareEncoderPipeline::collect(std::chrono::microseconds limit) {
  if (!encoder_ || !encoder_->in_flight()) return;
  auto result = encoder_->drain(limit);
  if (!result) {
    encoder_.reset();
    reports_.encoder_failed(result.error());
    return;
  }
  // Late packets carry the size the encoder was made for, and the spacing stays untouched because
  // their frame was already counted.
  rates_.on_late_output(push(*result, width_, height_));
}

double ShareEncoderPipeline::push(const std::vector<EncodedPacket>& packets, uint32_t width, uint32_t height) {
  double bits = 0.0;
  for (const EncodedPacket& p : packets) {
    // Sizes are in bytes and the budget in bits: a 1,500-byte packet adds 12,000.
    bits += 8.0 * static_cast<double>(p.data.size());
    track_.push(p, width, height);
  }
  return bits;
}

}  // namespace vokari::hwenc
