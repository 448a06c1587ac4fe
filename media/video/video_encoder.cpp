#include "media/video/video_encoder.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "media/transform/capture_key.h"
#include "media/video/encoded_buffer.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "utils/log.h"

namespace vokari::media {
namespace {

bool codec_matches(EncodedVideoCodec codec, webrtc::VideoCodecType type) {
  switch (codec) {
    case EncodedVideoCodec::H264: return type == webrtc::kVideoCodecH264;
    case EncodedVideoCodec::VP8: return type == webrtc::kVideoCodecVP8;
    case EncodedVideoCodec::VP9: return type == webrtc::kVideoCodecVP9;
    case EncodedVideoCodec::AV1: return type == webrtc::kVideoCodecAV1;
    case EncodedVideoCodec::H265: return false;
  }
  return false;
}

// Marks the thread with the encoded image's RTP timestamp while it travels on to the
// packetizer (and through the sender's frame transformer).
class KeyingCallback final : public webrtc::EncodedImageCallback {
 public:
  explicit KeyingCallback(webrtc::EncodedImageCallback* next) : next_(next) {}
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    ScopedCaptureKey key(image.Timestamp());
    return next_->OnEncodedImage(image, info);
  }
  void OnDroppedFrame(DropReason reason) override { next_->OnDroppedFrame(reason); }

 private:
  webrtc::EncodedImageCallback* next_;
};

void notify_start_observer(const webrtc::VideoCodec& settings);

// The built-in encoder inside is started (initialised for the stream's size) only when it
// has something to encode: an H.264 stream fed access units alone never starts it. Other
// codecs start it at once, as the library expects.
class WrappingEncoder final : public webrtc::VideoEncoder {
 public:
  WrappingEncoder(std::unique_ptr<webrtc::VideoEncoder> inner, const webrtc::SdpVideoFormat& format)
      : inner_(std::move(inner)) {
    auto it = format.parameters.find("packetization-mode");
    if (it != format.parameters.end() && it->second == "0")
      packetization_mode_ = webrtc::H264PacketizationMode::SingleNalUnit;
  }

  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override {
    if (inner_) inner_->SetFecControllerOverride(o);
  }

  int InitEncode(const webrtc::VideoCodec* settings, const Settings& s) override {
    codec_type_ = settings->codecType;
    seen_key_frame_ = false;
    // An encoder the built-in factory could not make still passes access units on.
    if (!inner_) return WEBRTC_VIDEO_CODEC_OK;
    // Once it has encoded pictures, the stream goes on with it.
    if (inner_started_ || codec_type_ != webrtc::kVideoCodecH264) return start_inner(*settings, s);
    pending_.emplace(*settings, s);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    keying_ = callback ? std::make_unique<KeyingCallback>(callback) : nullptr;
    return inner_ ? inner_->RegisterEncodeCompleteCallback(keying_.get()) : WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    pending_.reset();
    return inner_ ? inner_->Release() : WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override {
    auto buffer = frame.video_frame_buffer();
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
      if (auto* unit = dynamic_cast<EncodedAccessUnitBuffer*>(buffer.get()))
        return pass_through(frame, *unit, frame_types);
      // Some other native buffer: the built-in encoders want memory frames.
      webrtc::VideoFrame copy = frame;
      copy.set_video_frame_buffer(buffer->ToI420());
      return encode_picture(copy, frame_types);
    }
    return encode_picture(frame, frame_types);
  }

  void SetRates(const RateControlParameters& p) override {
    // The target for pre-encoded units: handed to their source with the next unit. A rate
    // of 0 (the track paused) is no target.
    target_bps_ = static_cast<uint32_t>(std::min<uint64_t>(p.bitrate.get_sum_bps(), UINT32_MAX));
    // Kept for a built-in encoder started later.
    rates_ = p;
    if (inner_started_) inner_->SetRates(p);
  }
  void OnPacketLossRateUpdate(float r) override {
    if (inner_started_) inner_->OnPacketLossRateUpdate(r);
  }
  void OnRttUpdate(int64_t rtt) override {
    if (inner_started_) inner_->OnRttUpdate(rtt);
  }
  void OnLossNotification(const LossNotification& n) override {
    if (inner_started_) inner_->OnLossNotification(n);
  }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info = inner_ ? inner_->GetEncoderInfo() : EncoderInfo();
    info.supports_native_handle = true;
    if (!inner_) info.implementation_name = "preencoded";
    return info;
  }

 private:
  struct PendingStart {
    PendingStart(const webrtc::VideoCodec& c, const Settings& s) : codec(c), settings(s) {}
    webrtc::VideoCodec codec;
    Settings settings;
  };

  int start_inner(const webrtc::VideoCodec& codec, const Settings& s) {
    pending_.reset();
    const int result = inner_->InitEncode(&codec, s);
    if (result != WEBRTC_VIDEO_CODEC_OK) return result;
    inner_started_ = true;
    notify_start_observer(codec);
    if (rates_) inner_->SetRates(*rates_);
    return result;
  }

  // A picture in memory for the built-in encoder, started now if it waited for one; its
  // first picture is a key frame, whatever came before it.
  int32_t encode_picture(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) {
    if (!inner_) return WEBRTC_VIDEO_CODEC_ERROR;
    if (!inner_started_) {
      if (!pending_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
      const PendingStart start = *pending_;
      // A start that fails now is the encoder failing, which the library answers as it
      // answers a failed initialisation: with another encoder.
      if (start_inner(start.codec, start.settings) != WEBRTC_VIDEO_CODEC_OK) return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
      const std::vector<webrtc::VideoFrameType> key(
          frame_types != nullptr && !frame_types->empty() ? frame_types->size() : 1,
          webrtc::VideoFrameType::kVideoFrameKey);
      return inner_->Encode(frame, &key);
    }
    return inner_->Encode(frame, frame_types);
  }

  int32_t pass_through(const webrtc::VideoFrame& frame, const EncodedAccessUnitBuffer& unit,
                       const std::vector<webrtc::VideoFrameType>* frame_types) {
    if (callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    // The source's encoder learns the sender's bit rate and every key-frame request (a
    // receiver's, or the sender's own at its start), since it makes the units itself.
    EncodedFeedback* feedback = unit.feedback();
    if (feedback != nullptr && target_bps_ != 0) feedback->bitrate_bps.store(target_bps_, std::memory_order_release);
    const bool key_wanted =
        frame_types != nullptr && std::find(frame_types->begin(), frame_types->end(),
                                            webrtc::VideoFrameType::kVideoFrameKey) != frame_types->end();
    if (feedback != nullptr && key_wanted && !unit.key_frame())
      feedback->keyframe_wanted.store(true, std::memory_order_release);
    // A unit of another codec than the sender's, or a delta unit before the first key
    // unit, cannot be decoded on the other side: drop it, and ask for a key unit.
    if (!codec_matches(unit.codec(), codec_type_)) return WEBRTC_VIDEO_CODEC_OK;
    if (!unit.key_frame() && !seen_key_frame_) {
      if (feedback != nullptr) feedback->keyframe_wanted.store(true, std::memory_order_release);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    if (unit.key_frame()) seen_key_frame_ = true;

    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data().data(), unit.data().size()));
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image._encodedWidth = static_cast<uint32_t>(unit.width());
    image._encodedHeight = static_cast<uint32_t>(unit.height());
    image._frameType =
        unit.key_frame() ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.rotation_ = frame.rotation();

    webrtc::CodecSpecificInfo info;
    info.codecType = codec_type_;
    if (codec_type_ == webrtc::kVideoCodecH264) {
      info.codecSpecific.H264.packetization_mode = packetization_mode_;
      info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
      info.codecSpecific.H264.base_layer_sync = false;
      info.codecSpecific.H264.idr_frame = unit.key_frame();
    } else if (codec_type_ == webrtc::kVideoCodecVP8) {
      info.codecSpecific.VP8.nonReference = false;
      info.codecSpecific.VP8.temporalIdx = webrtc::kNoTemporalIdx;
      info.codecSpecific.VP8.layerSync = false;
      info.codecSpecific.VP8.keyIdx = webrtc::kNoKeyIdx;
    } else if (codec_type_ == webrtc::kVideoCodecVP9) {
      info.codecSpecific.VP9.first_frame_in_picture = true;
      info.codecSpecific.VP9.inter_pic_predicted = !unit.key_frame();
      info.codecSpecific.VP9.flexible_mode = false;
      info.codecSpecific.VP9.ss_data_available = unit.key_frame();
      info.codecSpecific.VP9.temporal_idx = webrtc::kNoTemporalIdx;
      info.codecSpecific.VP9.num_spatial_layers = 1;
      info.codecSpecific.VP9.gof_idx = webrtc::kNoGofIdx;
      info.codecSpecific.VP9.non_ref_for_inter_layer_pred = true;
      // Deprecated in the library, but its VP9 packetizer still reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      info.codecSpecific.VP9.end_of_picture = true;
#pragma GCC diagnostic pop
    }
    ScopedCaptureKey key(frame.timestamp());
    callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  std::unique_ptr<webrtc::VideoEncoder> inner_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::unique_ptr<KeyingCallback> keying_;
  webrtc::VideoCodecType codec_type_ = webrtc::kVideoCodecGeneric;
  webrtc::H264PacketizationMode packetization_mode_ = webrtc::H264PacketizationMode::NonInterleaved;
  bool seen_key_frame_ = false;
  uint32_t target_bps_ = 0;
  // Whether the built-in encoder has been initialised; until then, what to initialise it
  // with and the latest rates.
  bool inner_started_ = false;
  std::optional<PendingStart> pending_;
  std::optional<RateControlParameters> rates_;
};

std::mutex global_observer_mutex;
EncoderCreationObserver global_observer;
EncoderStartObserver start_observer;

void notify_global_observer(const webrtc::SdpVideoFormat& format) {
  std::lock_guard lock(global_observer_mutex);
  if (global_observer) global_observer(format);
}

void notify_start_observer(const webrtc::VideoCodec& settings) {
  std::lock_guard lock(global_observer_mutex);
  if (start_observer) start_observer(settings);
}

class WrappingFactory final : public webrtc::VideoEncoderFactory {
 public:
  explicit WrappingFactory(EncoderCreationObserver observer)
      : builtin_(webrtc::CreateBuiltinVideoEncoderFactory()), observer_(std::move(observer)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return builtin_->GetSupportedFormats(); }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> mode) const override {
    return builtin_->QueryCodecSupport(format, mode);
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (observer_) observer_(format);
    notify_global_observer(format);
    webrtc::SdpVideoFormat plain = format;
    std::string backend;
    if (auto it = plain.parameters.find(kEncoderBackendParameter); it != plain.parameters.end()) {
      backend = it->second;
      plain.parameters.erase(it);
    }
    // Every back end of this platform is the software encoder; "preencoded" needs no
    // encoder of its own (each wrapper passes access units on), but keeps one for raw
    // frames pushed into the same source.
    if (!backend.empty()) log::logger("media.encoder").debug("encoder back end {} for {}", backend, plain.name);
    return std::make_unique<WrappingEncoder>(builtin_->CreateVideoEncoder(plain), plain);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> builtin_;
  EncoderCreationObserver observer_;
};

class BackendSelector final : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  explicit BackendSelector(std::string backend) : backend_(std::move(backend)) {}

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override {
    std::lock_guard lock(mutex_);
    current_ = format;
  }
  absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate&) override { return wanted(); }
  absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(const webrtc::RenderResolution&) override {
    return wanted();
  }
  absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override { return absl::nullopt; }

 private:
  // The current codec with the back-end parameter; nothing once it carries it.
  absl::optional<webrtc::SdpVideoFormat> wanted() {
    std::lock_guard lock(mutex_);
    if (!current_) return absl::nullopt;
    auto it = current_->parameters.find(kEncoderBackendParameter);
    if (it != current_->parameters.end() && it->second == backend_) return absl::nullopt;
    webrtc::SdpVideoFormat format = *current_;
    format.parameters[kEncoderBackendParameter] = backend_;
    return format;
  }

  std::string backend_;
  std::mutex mutex_;
  std::optional<webrtc::SdpVideoFormat> current_;
};

}  // namespace

std::optional<std::string> encoder_backend_name(uint8_t code) {
  switch (code) {
    case 1: return "software";
    case 2: return "hardware";
    case 3: return "nvenc";
    case 4: return "vaapi";
    case 5: return "videotoolbox";
    case 6: return "preencoded";
    default: return std::nullopt;
  }
}

std::unique_ptr<webrtc::VideoEncoderFactory> create_video_encoder_factory(EncoderCreationObserver observer) {
  return std::make_unique<WrappingFactory>(std::move(observer));
}

void set_encoder_creation_observer(EncoderCreationObserver observer) {
  EncoderCreationObserver previous;
  std::lock_guard lock(global_observer_mutex);
  previous = std::exchange(global_observer, std::move(observer));
}

void set_encoder_start_observer(EncoderStartObserver observer) {
  EncoderStartObserver previous;
  std::lock_guard lock(global_observer_mutex);
  previous = std::exchange(start_observer, std::move(observer));
}

std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> create_encoder_selector(std::string backend) {
  return std::make_unique<BackendSelector>(std::move(backend));
}

}  // namespace vokari::media
