// FFmpeg's encoders under the event model of HwEncoder, asynchronous as a hardware
// encoder is: the caller converts a picture to NV12 and hands it over; a thread of the
// back-end encodes it while the caller goes on capturing the next one. "Need input" (one
// credit) comes when that thread is free, "have output" for each packet it made.

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "media/libav/libav.h"
#include "src/hwenc/h264_encoder.h"
#include "src/hwenc/nv12_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace vokari::hwenc {

namespace {

std::string av_error(const char* operation, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::string(operation) + ": " + text + " (" + std::to_string(code) + ")";
}

// Pictures converted to NV12 rotate through this many frames, so a picture the codec
// still holds is not overwritten by the next ones.
constexpr std::size_t kInputRing = 4;

class LibavBackend final : public EncoderBackend {
 public:
  ~LibavBackend() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (AVFrame*& frame : ring_) av_frame_free(&frame);
    av_frame_free(&hw_frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
    av_buffer_unref(&hw_frames_);
    av_buffer_unref(&hw_device_);
  }

  static BackendResult open(const AVCodec* codec, const EncoderParams& params,
                            const std::optional<std::string>& render_node) {
    auto backend = std::unique_ptr<LibavBackend>(new LibavBackend());
    if (auto r = backend->configure(codec, params, render_node); !r) return std::unexpected(std::move(r.error()));
    // The encoding thread carries the share thread's name, as the codec's own threads do.
    backend->worker_ = std::thread([raw = backend.get()] { raw->encode_loop(); });
    return backend;
  }

  std::expected<EncoderEvent, std::string> poll_event() override {
    std::lock_guard lock(mutex_);
    if (!done_.empty()) return EncoderEvent::HaveOutput;
    if (error_) return std::unexpected(*error_);
    if (queued_ == nullptr && !busy_ && !credit_granted_) {
      credit_granted_ = true;
      return EncoderEvent::NeedInput;
    }
    return EncoderEvent::None;
  }

  std::expected<void, std::string> process_input(const BgraPicture& picture, int64_t timestamp_us, bool key) override {
    const uint32_t w = static_cast<uint32_t>(ctx_->width);
    const uint32_t h = static_cast<uint32_t>(ctx_->height);
    if (picture.width < w || picture.height < h || picture.stride < w * 4 ||
        picture.pixels.size() < std::size_t{picture.stride} * (h - 1) + std::size_t{w} * 4) {
      owed_.owe(picture.changed);
      return std::unexpected(std::string("imagen más chica que el codificador"));
    }
    // The thread is idle (the credit says so): the ring's frames and the hardware frame
    // are the caller's until the picture is handed over. A frame the codec still holds
    // gets a new buffer with its content copied (av_frame_make_writable), so each frame
    // keeps the picture last converted into it and takes only what changed since.
    const std::size_t slot = next_;
    AVFrame* frame = ring_[slot];
    next_ = (next_ + 1) % kInputRing;
    const ChangedArea owed = owed_.take(slot, picture.changed);
    if (int r = av_frame_make_writable(frame); r < 0) {
      owed_.forget(slot);
      return std::unexpected(av_error("av_frame_make_writable", r));
    }
    convert_to_nv12(picture, owed, {frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1]}, w, h);
    AVFrame* input = frame;
    if (hw_frames_ != nullptr) {
      av_frame_unref(hw_frame_);
      if (int r = av_hwframe_get_buffer(hw_frames_, hw_frame_, 0); r < 0)
        return std::unexpected(av_error("av_hwframe_get_buffer", r));
      if (int r = av_hwframe_transfer_data(hw_frame_, frame, 0); r < 0)
        return std::unexpected(av_error("av_hwframe_transfer_data", r));
      input = hw_frame_;
    }
    input->pts = timestamp_us;
    input->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    {
      std::lock_guard lock(mutex_);
      queued_ = input;
      credit_granted_ = false;
    }
    wake_.notify_all();
    return {};
  }

  std::expected<BackendOutput, std::string> process_output() override {
    std::lock_guard lock(mutex_);
    if (done_.empty()) return std::unexpected(std::string("no output packet is waiting"));
    EncodedPacket out = std::move(done_.front());
    done_.pop_front();
    return out;
  }

  bool in_flight() const override {
    std::lock_guard lock(mutex_);
    return queued_ != nullptr || busy_ || !done_.empty();
  }

  void wait_event(std::chrono::microseconds limit) override {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [this] { return !done_.empty() || error_ || (queued_ == nullptr && !busy_); });
  }

  // libavcodec's encoders never change their output format while running.
  std::expected<void, std::string> renegotiate_output() override { return {}; }

  // The software encoder takes new rates before its next picture.
  void set_bitrate(uint32_t bitrate, uint32_t buffer_bits) override {
    std::lock_guard lock(mutex_);
    rates_ = {bitrate, buffer_bits};
  }

 private:
  LibavBackend() = default;

  // The encoding thread: one picture at a time, its packets queued for the caller.
  void encode_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || queued_ != nullptr; });
      if (stop_) return;
      AVFrame* input = std::exchange(queued_, nullptr);
      const std::optional<std::pair<uint32_t, uint32_t>> rates = std::exchange(rates_, std::nullopt);
      busy_ = true;
      lock.unlock();
      if (rates) {
        ctx_->bit_rate = rates->first;
        ctx_->rc_max_rate = rates->first;
        ctx_->rc_buffer_size = static_cast<int>(rates->second);
      }
      std::vector<EncodedPacket> made;
      std::optional<std::string> failed;
      if (int r = avcodec_send_frame(ctx_, input); r < 0) failed = av_error("avcodec_send_frame", r);
      while (!failed) {
        const int r = avcodec_receive_packet(ctx_, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
          failed = av_error("avcodec_receive_packet", r);
          break;
        }
        EncodedPacket out;
        out.data.assign(packet_->data, packet_->data + packet_->size);
        out.timestamp_us = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
        out.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_);
        made.push_back(std::move(out));
      }
      lock.lock();
      busy_ = false;
      for (EncodedPacket& p : made) done_.push_back(std::move(p));
      if (failed && !error_) error_ = std::move(failed);
      wake_.notify_all();
    }
  }

  std::expected<void, std::string> configure(const AVCodec* codec, const EncoderParams& p,
                                             const std::optional<std::string>& render_node) {
    ctx_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    hw_frame_ = av_frame_alloc();
    if (ctx_ == nullptr || packet_ == nullptr || hw_frame_ == nullptr)
      return std::unexpected(av_error("avcodec_alloc_context3", AVERROR(ENOMEM)));
    ctx_->width = static_cast<int>(p.width);
    ctx_->height = static_cast<int>(p.height);
    ctx_->time_base = AVRational{1, 1'000'000};
    ctx_->framerate = AVRational{static_cast<int>(p.fps), 1};
    ctx_->bit_rate = p.bitrate;
    ctx_->rc_max_rate = p.bitrate;
    ctx_->rc_buffer_size = static_cast<int>(encoder_buffer_bits(p.bitrate, p.fps));
    ctx_->gop_size = static_cast<int>(p.fps * 10);
    ctx_->max_b_frames = 0;
    ctx_->pix_fmt = AV_PIX_FMT_NV12;
    ctx_->thread_count = 0;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->colorspace = AVCOL_SPC_BT470BG;

    const bool vaapi = std::string_view(codec->name).ends_with("_vaapi");
    if (vaapi) {
      if (!render_node) return std::unexpected(std::string("sin dispositivo de vídeo"));
      if (int r = av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, render_node->c_str(), nullptr, 0); r < 0)
        return std::unexpected(av_error("av_hwdevice_ctx_create", r));
      hw_frames_ = av_hwframe_ctx_alloc(hw_device_);
      if (hw_frames_ == nullptr) return std::unexpected(av_error("av_hwframe_ctx_alloc", AVERROR(ENOMEM)));
      auto* frames = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
      frames->format = AV_PIX_FMT_VAAPI;
      frames->sw_format = AV_PIX_FMT_NV12;
      frames->width = ctx_->width;
      frames->height = ctx_->height;
      frames->initial_pool_size = 8;
      if (int r = av_hwframe_ctx_init(hw_frames_); r < 0) return std::unexpected(av_error("av_hwframe_ctx_init", r));
      ctx_->hw_frames_ctx = av_buffer_ref(hw_frames_);
      ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
      ctx_->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
    } else {
      av_opt_set(ctx_->priv_data, "preset", "veryfast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      av_opt_set(ctx_->priv_data, "profile", "baseline", 0);
      // A requested key frame is an IDR picture that a receiver can start from.
      av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
    }
    if (int r = avcodec_open2(ctx_, codec, nullptr); r < 0) return std::unexpected(av_error("avcodec_open2", r));

    for (AVFrame*& frame : ring_) {
      frame = av_frame_alloc();
      if (frame == nullptr) return std::unexpected(av_error("av_frame_alloc", AVERROR(ENOMEM)));
      frame->format = AV_PIX_FMT_NV12;
      frame->width = ctx_->width;
      frame->height = ctx_->height;
      if (int r = av_frame_get_buffer(frame, 0); r < 0) return std::unexpected(av_error("av_frame_get_buffer", r));
    }
    return {};
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* hw_frame_ = nullptr;
  AVBufferRef* hw_device_ = nullptr;
  AVBufferRef* hw_frames_ = nullptr;
  std::array<AVFrame*, kInputRing> ring_{};
  ChangedSince<kInputRing> owed_;  // what each frame of the ring lacks of the newest picture
  std::size_t next_ = 0;

  // Shared with the encoding thread; the codec context is that thread's once it runs.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  AVFrame* queued_ = nullptr;  // handed over, not yet taken
  bool busy_ = false;          // a picture is being encoded
  bool credit_granted_ = false;
  bool stop_ = false;
  std::deque<EncodedPacket> done_;
  std::optional<std::string> error_;                    // the codec failed: every later poll says so
  std::optional<std::pair<uint32_t, uint32_t>> rates_;  // bit rate and buffer for the next picture
  std::thread worker_;
};

}  // namespace

std::vector<EncoderCandidate> libav_candidates(const std::vector<std::string>& encoder_names,
                                               const std::optional<std::string>& render_node) {
  std::vector<EncoderCandidate> out;
  // The codec libraries are opened here, with the first share. When they cannot be, the
  // one candidate says why, and that is the error the encoder reports.
  if (auto loaded = media::libav::load(); !loaded) {
    if (!encoder_names.empty())
      out.push_back(
          {"", [why = loaded.error()](const EncoderParams&) -> BackendResult { return std::unexpected(why); }});
    return out;
  }
  for (const std::string& name : encoder_names) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr || codec->id != AV_CODEC_ID_H264) continue;
    std::string shown = codec->long_name != nullptr ? codec->long_name : "";
    out.push_back({std::move(shown), [codec, render_node](const EncoderParams& params) {
                     return LibavBackend::open(codec, params, render_node);
                   }});
  }
  return out;
}

std::optional<std::string> find_render_node() {
  for (int minor = 128; minor < 192; ++minor) {
    std::string path = "/dev/dri/renderD" + std::to_string(minor);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return std::nullopt;
}

}  // namespace vokari::hwenc
