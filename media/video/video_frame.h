#pragma once
// Video frames and their pixel buffers. A buffer wraps one reference to the media
// library's buffer of a given kind; every kind reports its size, converts itself to I420
// and writes itself into a packed 32-bit layout. I420 is the working format: local
// capture fills new I420 buffers, the window turns every received frame into I420.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "media/transform/frame_metadata.h"

namespace webrtc {
class I420BufferInterface;
}

namespace vokari::media {

// Rotation in degrees as the media library defines it.
enum class VideoRotation : int32_t { Rotation0 = 0, Rotation90 = 90, Rotation180 = 180, Rotation270 = 270 };

// Any other value stops the program with "invalid VideoRotation".
VideoRotation video_rotation_from_native(int value);

// Buffer kinds, numbered as the media library numbers them.
enum class VideoBufferType : uint8_t {
  Native = 0,
  I420 = 1,
  I420A = 2,
  I422 = 3,
  I444 = 4,
  I010 = 5,
  I210 = 6,
  NV12 = 7,
};

// Packed 32-bit layouts that to_argb can write.
enum class VideoFormatType : uint8_t { ARGB = 0, BGRA = 1, ABGR = 2, RGBA = 3 };

class NativeBuffer;
class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class I210Buffer;
class NV12Buffer;

// The common interface of every buffer kind. A wrapper holds one reference to the media
// library's buffer; it is moved, never copied. Two wrappers may share pixels (to_i420 of
// a non-I420 kind may return the media library's own view of the source).
class VideoBuffer {
 public:
  virtual ~VideoBuffer() = default;
  VideoBuffer(const VideoBuffer&) = delete;
  VideoBuffer& operator=(const VideoBuffer&) = delete;

  // The pixels as I420: a fresh copy for an I420 buffer, the media library's conversion
  // for every other kind (treat that one as read-only).
  I420Buffer to_i420() const;

  // Writes the frame into dst in the chosen layout (see colour.h for the size checks).
  void to_argb(VideoFormatType format, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width,
               int32_t height) const;

  uint32_t width() const;
  uint32_t height() const;
  VideoBufferType buffer_type() const { return type_; }
  // "I444Buffer { width: 1280, height: 720 }"
  std::string debug_string() const;

  const NativeBuffer* as_native() const;
  const I420Buffer* as_i420() const;
  const I420ABuffer* as_i420a() const;
  const I422Buffer* as_i422() const;
  const I444Buffer* as_i444() const;
  const I010Buffer* as_i010() const;
  const I210Buffer* as_i210() const;
  const NV12Buffer* as_nv12() const;

 protected:
  friend struct NativeDoor;  // media/factory/native.h
  // The buffer as the media library's generic frame buffer (one more reference).
  ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> native_handle() const;
  VideoBuffer(VideoBufferType type, ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle);
  VideoBuffer(VideoBuffer&&) noexcept = default;
  VideoBuffer& operator=(VideoBuffer&&) noexcept = default;
  const webrtc::VideoFrameBuffer& checked() const;

  VideoBufferType type_;
  ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle_;
};

const char* video_buffer_type_name(VideoBufferType type);

#define VOKARI_SIMPLE_BUFFER(Name, Kind)                                 \
  class Name final : public VideoBuffer {                                \
   public:                                                               \
    Name(Name&&) noexcept = default;                                     \
    Name& operator=(Name&&) noexcept = default;                          \
                                                                         \
   private:                                                              \
    friend struct NativeDoor;                                            \
    explicit Name(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle) \
        : VideoBuffer(VideoBufferType::Kind, std::move(handle)) {}       \
  };
VOKARI_SIMPLE_BUFFER(NativeBuffer, Native)
VOKARI_SIMPLE_BUFFER(I420ABuffer, I420A)
VOKARI_SIMPLE_BUFFER(I422Buffer, I422)
VOKARI_SIMPLE_BUFFER(I444Buffer, I444)
VOKARI_SIMPLE_BUFFER(I010Buffer, I010)
VOKARI_SIMPLE_BUFFER(I210Buffer, I210)
VOKARI_SIMPLE_BUFFER(NV12Buffer, NV12)
#undef VOKARI_SIMPLE_BUFFER

struct I420Strides {
  uint32_t y, u, v;
};
struct I420Planes {
  std::span<uint8_t> y, u, v;
};

class I420Buffer final : public VideoBuffer {
 public:
  I420Buffer(I420Buffer&&) noexcept = default;
  I420Buffer& operator=(I420Buffer&&) noexcept = default;

  // A new buffer with planes allocated by the media library. Each value must fit a
  // signed 32-bit value; a larger one stops the program.
  static I420Buffer create(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u, uint32_t stride_v);

  I420Strides strides() const;
  // Y: stride_y x height bytes; U and V: stride x ((height + 1) / 2) bytes. Valid while
  // the buffer lives. Writing is for buffers the holder made itself.
  I420Planes planes() const;

 private:
  friend struct NativeDoor;  // media/factory/native.h
  // Takes a reference to an I420 buffer of the media library.
  explicit I420Buffer(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle);
  const webrtc::I420BufferInterface& i420() const;
};

// A frame: rotation, microsecond timestamp, optional metadata and a buffer. Frames the
// system pushes carry an I420Buffer; received frames carry any kind.
template <class Buffer>
struct VideoFrameOf {
  VideoRotation rotation = VideoRotation::Rotation0;
  int64_t timestamp_us = 0;
  std::optional<FrameMetadata> frame_metadata;
  Buffer buffer;
};
using VideoFrame = VideoFrameOf<std::unique_ptr<VideoBuffer>>;
using I420VideoFrame = VideoFrameOf<I420Buffer>;

}  // namespace vokari::media
