/*
 * Wraps the media library's frame buffers in typed holders and turns them into I420 or packed
 * 32-bit pixels. A library buffer enters through video_buffer_from_native, which reads its kind
 * once and picks the matching class; that kind then steers the as_ casts and the conversions.
 * to_argb goes through I420 whatever the kind, calling to_i420 when the buffer is not I420
 * already. A missing buffer is not reported to the caller: each check ends in null_buffer, which
 * stops the program with the name of the kind.
 */
#include "media/video/video_frame.h"
#include "media/factory/native.h"

#include <limits>
#include <string>

#include "api/video/i420_buffer.h"
#include "media/core/conventions.h"
#include "media/video/colour.h"
#include "utils/fault.h"

namespace vokari::media {
namespace {

// Does not return, so the callers use the pointer right after their check without an else branch.
[[noreturn]] void null_buffer(VideoBufferType type) { fault_null_unique(video_buffer_type_name(type)); }

}  // namespace

// Takes the four quarter turns only; equivalent angles such as -90 or 360 are not normalised and
// end in the stop.
VideoRotation video_rotation_from_native(int value) {
  switch (value) {
    case 0: return VideoRotation::Rotation0;
    case 90: return VideoRotation::Rotation90;
    case 180: return VideoRotation::Rotation180;
    case 270: return VideoRotation::Rotation270;
    default: fault_stop("invalid VideoRotation");
  }
}

const char* video_buffer_type_name(VideoBufferType type) {
  switch (type) {
    case VideoBufferType::Native: return "VideoFrameBuffer";
    case VideoBufferType::I420: return "I420Buffer";
    case VideoBufferType::I420A: return "I420ABuffer";
    case VideoBufferType::I422: return "I422Buffer";
    case VideoBufferType::I444: return "I444Buffer";
    case VideoBufferType::I010: return "I010Buffer";
    case VideoBufferType::I210: return "I210Buffer";
    case VideoBufferType::NV12: return "NV12Buffer";
  }
  // Reached only by a value outside the enum, which gets the same name as Native.
  return "VideoFrameBuffer";
}

VideoBuffer::VideoBuffer(VideoBufferType type, ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle)
    : type_(type), handle_(std::move(handle)) {
  // Tests the member, since the parameter has been moved from by now.
  if (!handle_) null_buffer(type_);
}

// The constructor's check is not enough: a move leaves the old wrapper with a null handle, and
// using that wrapper later must end here instead of in a null dereference.
const webrtc::VideoFrameBuffer& VideoBuffer::checked() const {
  if (!handle_) null_buffer(type_);
  return *handle_;
}

::rtc::scoped_refptr<webrtc::VideoFrameBuffer> VideoBuffer::native_handle() const {
  // Called only for its stop on a moved-from wrapper; the result is not needed.
  checked();
  return handle_;
}

I420Buffer VideoBuffer::to_i420() const {
  const webrtc::VideoFrameBuffer& buffer = checked();
  // An I420 buffer is copied explicitly because the library's ToI420 would hand back the same
  // buffer, and writing to the result would then change the source.
  if (type_ == VideoBufferType::I420) {
    const webrtc::I420BufferInterface* source = buffer.GetI420();
    if (source == nullptr) null_buffer(type_);
    ::rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(*source);
    if (!copy) null_buffer(VideoBufferType::I420);
    return NativeDoor::make<I420Buffer>(copy);
  }
  // ToI420 is not const in the media library, though it only reads the source.
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> converted = const_cast<webrtc::VideoFrameBuffer&>(buffer).ToI420();
  // A conversion can fail and yield null. The stop names I420, the kind that was wanted, not the
  // kind of the source.
  if (!converted) null_buffer(VideoBufferType::I420);
  return NativeDoor::make<I420Buffer>(::rtc::scoped_refptr<webrtc::VideoFrameBuffer>(converted));
}

// Width and height come from the caller and are passed on with dst as given; they are not compared
// with the buffer's own size here.
void VideoBuffer::to_argb(VideoFormatType format, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width,
                          int32_t height) const {
  // Declared outside the branch because source, and later the plane spans, point into it until the
  // conversion at the end has run. It stays empty for an I420 buffer, which is read in place
  // without a copy.
  std::optional<I420Buffer> converted;
  const I420Buffer* source = as_i420();
  if (source == nullptr) {
    converted.emplace(to_i420());
    source = &*converted;
  }
  const I420Strides s = source->strides();
  const I420Planes p = source->planes();
  // The starting value covers a format outside the enum, which is written as ARGB.
  auto fn = &i420_to_argb;
  switch (format) {
    case VideoFormatType::ARGB: fn = &i420_to_argb; break;
    case VideoFormatType::BGRA: fn = &i420_to_bgra; break;
    case VideoFormatType::ABGR: fn = &i420_to_abgr; break;
    case VideoFormatType::RGBA: fn = &i420_to_rgba; break;
  }
  fn(p.y, s.y, p.u, s.u, p.v, s.v, dst, dst_stride, width, height);
}

uint32_t VideoBuffer::width() const { return static_cast<uint32_t>(checked().width()); }
uint32_t VideoBuffer::height() const { return static_cast<uint32_t>(checked().height()); }

std::string VideoBuffer::debug_string() const {
  return std::string(video_buffer_type_name(type_)) + " { width: " + std::to_string(width()) +
         ", height: " + std::to_string(height()) + " }";
}

// The downcast relies on type_ matching the class of the object: each class passes its own kind to
// the base constructor. A new kind needs its class, its enum value and its line here to agree. The
// result is borrowed from this wrapper, and null means another kind.
#define VOKARI_AS(fn, Name, Kind)                                                     \
  const Name* VideoBuffer::fn() const {                                               \
    return type_ == VideoBufferType::Kind ? static_cast<const Name*>(this) : nullptr; \
  }
VOKARI_AS(as_native, NativeBuffer, Native)
VOKARI_AS(as_i420, I420Buffer, I420)
VOKARI_AS(as_i420a, I420ABuffer, I420A)
VOKARI_AS(as_i422, I422Buffer, I422)
VOKARI_AS(as_i444, I444Buffer, I444)
VOKARI_AS(as_i010, I010Buffer, I010)
VOKARI_AS(as_i210, I210Buffer, I210)
VOKARI_AS(as_nv12, NV12Buffer, NV12)
#undef VOKARI_AS

I420Buffer::I420Buffer(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle)
    : VideoBuffer(VideoBufferType::I420, std::move(handle)) {
  // The base constructor has already stopped on a null handle; this catches a buffer that exists
  // but gives no I420 view, so later plane access can count on one.
  if (handle_->GetI420() == nullptr) null_buffer(type_);
}

const webrtc::I420BufferInterface& I420Buffer::i420() const {
  const webrtc::I420BufferInterface* buffer = checked().GetI420();
  if (buffer == nullptr) null_buffer(type_);
  return *buffer;
}

I420Buffer I420Buffer::create(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                              uint32_t stride_v) {
  // The library takes signed sizes. Without this check 2147483648 would turn into a negative int
  // in the casts below.
  constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
  if (width > kMax || height > kMax || stride_y > kMax || stride_u > kMax || stride_v > kMax)
    fault_stop("i420 buffer size does not fit a signed 32-bit value");
  ::rtc::scoped_refptr<webrtc::I420Buffer> buffer =
      webrtc::I420Buffer::Create(static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride_y),
                                 static_cast<int>(stride_u), static_cast<int>(stride_v));
  if (!buffer) null_buffer(VideoBufferType::I420);
  return I420Buffer(::rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer));
}

I420Strides I420Buffer::strides() const {
  const webrtc::I420BufferInterface& b = i420();
  return {static_cast<uint32_t>(b.StrideY()), static_cast<uint32_t>(b.StrideU()), static_cast<uint32_t>(b.StrideV())};
}

I420Planes I420Buffer::planes() const {
  const webrtc::I420BufferInterface& b = i420();
  const std::size_t rows = static_cast<std::size_t>(b.height());
  // Chroma has half the rows, rounded up so that an odd last row keeps its colour: 720 rows give
  // 360, 5 rows give 3.
  const std::size_t chroma_rows = (rows + 1) / 2;
  const I420Strides s = strides();
  // The planes belong to the buffer; its holder may write them (see the header).
  auto writable = [](const uint8_t* p) { return const_cast<uint8_t*>(p); };
  // Each length is stride times rows, so it includes any padding at the row ends. With a luma
  // stride of 1280 and 720 rows the Y span holds 921600 bytes. Rows are std::size_t so that the
  // product is not computed in 32 bits on a 64-bit platform.
  return {{writable(b.DataY()), s.y * rows},
          {writable(b.DataU()), s.u * chroma_rows},
          {writable(b.DataV()), s.v * chroma_rows}};
}

std::unique_ptr<VideoBuffer> video_buffer_from_native(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  if (!buffer) null_buffer(VideoBufferType::Native);
  using T = webrtc::VideoFrameBuffer::Type;
  // The kind is read before any branch moves the reference away. There is no default branch, so a
  // kind not listed falls through to the stop at the end.
  switch (buffer->type()) {
    case T::kNative: return NativeDoor::make_unique<NativeBuffer>(std::move(buffer));
    case T::kI420: return NativeDoor::make_unique<I420Buffer>(std::move(buffer));
    case T::kI420A: return NativeDoor::make_unique<I420ABuffer>(std::move(buffer));
    case T::kI422: return NativeDoor::make_unique<I422Buffer>(std::move(buffer));
    case T::kI444: return NativeDoor::make_unique<I444Buffer>(std::move(buffer));
    case T::kI010: return NativeDoor::make_unique<I010Buffer>(std::move(buffer));
    case T::kI210: return NativeDoor::make_unique<I210Buffer>(std::move(buffer));
    case T::kNV12: return NativeDoor::make_unique<NV12Buffer>(std::move(buffer));
  }
  fault_stop("internal error: entered unreachable code");
}

}  // namespace vokari::media
