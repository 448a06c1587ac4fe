#pragma once
// An already encoded access unit travelling through the media library as a native
// frame buffer, from the source to the sender's encoder wrapper, which sends it as is.

#include <cstdint>
#include <vector>

#include "api/video/video_frame_buffer.h"
#include "media/video/video_source.h"

namespace vokari::media {

class EncodedAccessUnitBuffer : public webrtc::VideoFrameBuffer {
 public:
  EncodedAccessUnitBuffer(std::vector<uint8_t> data, int width, int height, bool key_frame,
                          EncodedVideoCodec codec)
      : data_(std::move(data)), width_(width), height_(height), key_frame_(key_frame), codec_(codec) {}

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Its pixels are not known here: a black picture of its size.
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const std::vector<uint8_t>& data() const { return data_; }
  bool key_frame() const { return key_frame_; }
  EncodedVideoCodec codec() const { return codec_; }

 private:
  std::vector<uint8_t> data_;
  int width_, height_;
  bool key_frame_;
  EncodedVideoCodec codec_;
};

}  // namespace vokari::media
