#pragma once
// libx264 through libavcodec alone, set as our encoder sets it (rate, buffer, key-frame
// spacing, no B-frames, the same range and matrix): the yardstick the share benchmarks
// hold our encoder and our sender against.

#include <cstdint>
#include <span>
#include <vector>

#include "libyuv/convert_from_argb.h"
#include "src/hwenc/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace vokari::bench {

// An opened encoder, or null when libx264 is missing or refuses the settings.
inline AVCodecContext* open_bare_x264(int width, int height, std::uint32_t fps, std::uint32_t bitrate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = {1, 1'000'000};
  ctx->framerate = {static_cast<int>(fps), 1};
  ctx->bit_rate = ctx->rc_max_rate = bitrate;
  ctx->rc_buffer_size = static_cast<int>(hwenc::encoder_buffer_bits(bitrate, fps));
  ctx->gop_size = static_cast<int>(fps * 10);
  ctx->max_b_frames = 0;
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->thread_count = 0;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_BT470BG;
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "profile", "baseline", 0);
  av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

// BGRA pictures of `width` × `height`, converted to NV12 frames once, before any timing.
inline std::vector<AVFrame*> nv12_frames(std::span<const std::vector<std::uint8_t>> pictures, int width, int height) {
  std::vector<AVFrame*> out;
  for (const auto& p : pictures) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    libyuv::ARGBToNV12(p.data(), width * 4, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                       width, height);
    out.push_back(frame);
  }
  return out;
}

}  // namespace vokari::bench
