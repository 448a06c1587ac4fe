#pragma once
// Video for loopback tests that drive the binding's own source: access units made ahead of
// time by the media library's encoders (standing in for a hardware encoder), raw frames,
// and a thread that pushes either kind at 30 frames per second.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "media/transform/packet_trailer.h"
#include "media/video/video_frame.h"
#include "media/video/video_source.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace vokari::media::testkit {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;

struct EncodedUnit {
  std::vector<std::uint8_t> data;
  bool key = false;
};

// `count` access units of a moving gradient from the library's own encoder for `codec`
// ("VP8" or "H264"): a key unit every 30.
inline std::vector<EncodedUnit> pre_encode(const std::string& codec, int count) {
  struct Collect : webrtc::EncodedImageCallback {
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
      units.push_back({std::vector<std::uint8_t>(image.data(), image.data() + image.size()),
                       image._frameType == webrtc::VideoFrameType::kVideoFrameKey});
      return Result(Result::OK);
    }
    std::vector<EncodedUnit> units;
  } collect;
  auto factory = webrtc::CreateBuiltinVideoEncoderFactory();
  webrtc::SdpVideoFormat format(codec);
  webrtc::VideoCodec settings;
  if (codec == "H264") {
    format.parameters = {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}};
    settings.codecType = webrtc::kVideoCodecH264;
    *settings.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  } else {
    settings.codecType = webrtc::kVideoCodecVP8;
    *settings.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
  }
  settings.width = kWidth;
  settings.height = kHeight;
  settings.startBitrate = 500;
  settings.maxBitrate = 1000;
  settings.minBitrate = 100;
  settings.maxFramerate = 30;
  auto encoder = factory->CreateVideoEncoder(format);
  EXPECT_TRUE(encoder);
  webrtc::VideoEncoder::Settings s(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  EXPECT_EQ(encoder->InitEncode(&settings, s), 0);
  encoder->RegisterEncodeCompleteCallback(&collect);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 500000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  for (int i = 0; i < count; ++i) {
    auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
    webrtc::I420Buffer::SetBlack(buffer.get());
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<std::uint8_t>(x + y + i * 4);
    std::vector<webrtc::VideoFrameType> types = {i % 30 == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                             : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder->Encode(webrtc::VideoFrame::Builder()
                        .set_video_frame_buffer(buffer)
                        .set_timestamp_rtp(static_cast<std::uint32_t>(i * 3000))
                        .build(),
                    &types);
  }
  encoder->Release();
  return collect.units;
}

// Raw frame number `i`: a luma ramp that moves with `i`, grey chroma.
inline I420Buffer raw_frame(int i) {
  I420Buffer b = I420Buffer::create(kWidth, kHeight, kWidth, kWidth / 2, kWidth / 2);
  I420Planes p = b.planes();
  for (std::size_t k = 0; k < p.y.size(); ++k) p.y[k] = static_cast<std::uint8_t>(k + i * 3);
  std::fill(p.u.begin(), p.u.end(), 128);
  std::fill(p.v.begin(), p.v.end(), 128);
  return b;
}

// Pushes frames 1, 2, 3, ... into `source` at 30 per second from its own thread until it
// goes: raw frames when `units` is empty, otherwise the units in turn. Frame n carries
// `metadata(n)`.
class Pusher {
 public:
  Pusher(NativeVideoSource source, std::vector<EncodedUnit> units, EncodedVideoCodec codec,
         std::function<FrameMetadata(std::uint32_t)> metadata)
      : thread_([this, source, units = std::move(units), codec, metadata = std::move(metadata)] {
          for (std::uint32_t n = 1; !stop_; ++n) {
            if (units.empty()) {
              source.capture_frame(
                  I420VideoFrame{VideoRotation::Rotation0, 0, metadata(n), raw_frame(static_cast<int>(n))});
            } else {
              const EncodedUnit& u = units[(n - 1) % units.size()];
              source.capture_encoded_frame({metadata(n), u.data, 0, kWidth, kHeight, u.key, codec});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(33));  // pacing only
          }
        }) {}
  ~Pusher() {
    stop_ = true;
    thread_.join();
  }
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vokari::media::testkit
