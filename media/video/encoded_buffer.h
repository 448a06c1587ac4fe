#pragma once
// An already encoded access unit travelling through the media library as a native
// frame buffer, from the source to the sender's encoder wrapper, which sends it as is.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/video/video_frame_buffer.h"
#include "media/video/video_source.h"

namespace vokari::media {

// What the sender's encoder tells the source of pre-encoded units: the bit rate the
// congestion control allows the track (0: not known yet), and whether a receiver (or the
// sender itself, after a unit it could not send) wants a key frame.
struct EncodedFeedback {
  std::atomic<uint32_t> bitrate_bps{0};
  std::atomic<bool> keyframe_wanted{false};
};

class EncodedAccessUnitBuffer : public webrtc::VideoFrameBuffer {
 public:
  EncodedAccessUnitBuffer(std::vector<uint8_t> data, int width, int height, bool key_frame, EncodedVideoCodec codec,
                          std::shared_ptr<EncodedFeedback> feedback = nullptr)
      : data_(std::move(data)),
        width_(width),
        height_(height),
        key_frame_(key_frame),
        codec_(codec),
        feedback_(std::move(feedback)) {}

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Its pixels are not known here: a black picture of its size.
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const std::vector<uint8_t>& data() const { return data_; }
  bool key_frame() const { return key_frame_; }
  EncodedVideoCodec codec() const { return codec_; }
  // The source's feedback; null for a unit made without one.
  EncodedFeedback* feedback() const { return feedback_.get(); }

 private:
  std::vector<uint8_t> data_;
  int width_, height_;
  bool key_frame_;
  EncodedVideoCodec codec_;
  std::shared_ptr<EncodedFeedback> feedback_;
};

}  // namespace vokari::media
