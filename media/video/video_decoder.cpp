/*
 * Supplies WebRTC's built-in video decoders, but opens the H.264 codec libraries only when such a
 * decoder is requested. Format and support queries go straight to the built-in factory without
 * triggering that load. If loading fails, creation yields null for H.264 while other codecs are
 * unaffected.
 */
#include "media/video/video_decoder.h"

#include <atomic>

#include "absl/strings/match.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/video_decoder.h"
#include "media/base/media_constants.h"
#include "media/libav/libav.h"
#include "utils/log.h"

namespace vokari::media {

namespace {

class OnDemandDecoderFactory final : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return builtin_->GetSupportedFormats(); }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override {
    return builtin_->QueryCodecSupport(format, reference_scaling);
  }

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
    // Codec names in SDP are case-insensitive, so "h264" must take this path too.
    if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName)) {
      if (auto loaded = libav::load(); !loaded) {
        // exchange returns the previous value, so even with concurrent failures just one caller
        // sees false and logs. The flag belongs to the factory, so another factory logs its own
        // first failure.
        if (!reported_.exchange(true))
          log::logger("media.decoder").error("sin decodificador H.264: {}", loaded.error());
        return nullptr;
      }
    }
    return builtin_->CreateVideoDecoder(format);
  }

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> builtin_ = webrtc::CreateBuiltinVideoDecoderFactory();
  std::atomic<bool> reported_{false};
};

}  // namespace

std::unique_ptr<webrtc::VideoDecoderFactory> create_video_decoder_factory() {
  return std::make_unique<OnDemandDecoderFactory>();
}

}  // namespace vokari::media
