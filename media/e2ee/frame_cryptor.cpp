#include "media/e2ee/frame_cryptor.h"

#include <array>
#include <atomic>
#include <set>

#include "api/frame_transformer_interface.h"
#include "api/rtp_parameters.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "media/core/conventions.h"
#include "media/transform/packet_trailer.h"
#include "media/peer/rtp.h"
#include "rtc_base/thread.h"
#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::media {
namespace {

spdlog::logger& frame_cryptor_logger() { return log::logger("media.crypt"); }

void check_handle(const void* handle, std::string_view type_name) {
  if (handle == nullptr) fault_null_shared(type_name);
}

const std::shared_ptr<KeyRing>& keys_of(const KeyProvider& provider) {
  check_handle(provider.handle.get(), "KeyProvider");
  return provider.handle;
}

}  // namespace

// ---- key provider -----------------------------------------------------------------------

KeyProvider key_provider_with_shared_key(const KeyProviderOptions& options, ByteView key) {
  KeyProvider provider{std::make_shared<KeyRing>(options), std::make_shared<FrameSnapshot<Bytes>>()};
  provider.handle->set_shared_key(0, key);
  return provider;
}

bool key_provider_set_shared_key(const KeyProvider& provider, std::int32_t index, ByteView key) {
  return keys_of(provider)->set_shared_key(index, key);
}

std::optional<Bytes> key_provider_ratchet_shared_key(const KeyProvider& provider, std::int32_t index) {
  return keys_of(provider)->ratchet_shared_key(index);
}

std::optional<Bytes> key_provider_export_shared_key(const KeyProvider& provider, std::int32_t index) {
  return keys_of(provider)->export_shared_key(index);
}

std::int32_t key_provider_current_key_index(const KeyProvider& provider) {
  return keys_of(provider)->current_key_index();
}

void key_provider_set_sif_trailer(const KeyProvider& provider, ByteView trailer) {
  keys_of(provider)->set_sif_trailer(trailer);
  if (provider.sif_trailer) provider.sif_trailer->update([&](Bytes& t) { t.assign(trailer.begin(), trailer.end()); });
}

// ---- observer ---------------------------------------------------------------------------

void FrameCryptorObserver::set_handler(std::optional<FrameCryptorStateHandler> handler) {
  std::lock_guard lock(mutex_);
  auto old = std::exchange(handler_, std::move(handler));
  old.reset();  // destroyed under the lock, like every handler slot
}

void FrameCryptorObserver::state_changed(const std::string& participant_identity, int code) {
  std::lock_guard lock(mutex_);
  if (!handler_ || !*handler_) return;
  if (code < 0 || code > 6) fault_stop("unknown frame cyrptor FrameCryptionState");
  (*handler_)(participant_identity, static_cast<FrameCryptionState>(code));
}

// ---- the cryptor stage ------------------------------------------------------------------

class FrameCryptorStage final : public FrameTransformStage, public std::enable_shared_from_this<FrameCryptorStage> {
 public:
  FrameCryptorStage(std::string identity, FrameDirection direction, bool audio, const KeyProvider& provider)
      : identity_(std::move(identity)),
        direction_(direction),
        audio_(audio),
        keys_(keys_of(provider)),
        sif_trailer_(provider.sif_trailer),
        observer_(std::make_shared<FrameCryptorObserver>()) {}

  bool transform(webrtc::TransformableFrameInterface& frame, FrameDirection) override {
    return direction_ == FrameDirection::Send ? encrypt(frame) : decrypt(frame);
  }

  void set_enabled(bool on) { enabled_.store(on); }
  bool enabled() const { return enabled_.load(); }
  void set_key_index(std::uint8_t index) { key_index_.store(index); }
  std::uint8_t key_index() const { return key_index_.load(); }
  const std::string& identity() const { return identity_; }
  const std::shared_ptr<FrameCryptorObserver>& observer() const { return observer_; }

  void set_codec(std::uint8_t payload_type, FrameCodec codec) {
    std::lock_guard lock(codecs_mutex_);
    learn(payload_type, codec);
  }

  void set_codecs(const std::vector<webrtc::RtpCodecParameters>& codecs) {
    std::lock_guard lock(codecs_mutex_);
    apply_codecs(codecs);
  }

  using CodecsCallback = std::function<void(const std::vector<webrtc::RtpCodecParameters>&)>;
  // How the stage reads the negotiated codecs later: the function must not block the
  // calling (media library) thread; it calls back from elsewhere.
  void set_refresh(std::function<void(CodecsCallback)> refresh) {
    std::lock_guard lock(codecs_mutex_);
    refresh_ = std::move(refresh);
  }

 private:
  // The codec of a frame. Audio frames all keep one byte clear; video goes by the codec
  // negotiated for its payload type, since a VP8, VP9 or AV1 frame may start with the
  // bytes of an H.264 start code. A frame whose payload type is not known yet is taken
  // for H.264 when it starts with a start code; otherwise the negotiated codecs are asked
  // for once and the frame is dropped meanwhile (both sides must split it alike). If the
  // codecs read afterwards still lack it, it keeps the VP8 rule, or the H.264 form for a
  // frame that starts with a start code.
  // A known payload type is read without a lock (every frame); only an unknown one takes
  // the lock.
  std::optional<FrameCodec> codec_of(std::uint8_t payload_type, ByteView frame) {
    if (audio_) return FrameCodec::Audio;
    const std::uint8_t pt = payload_type & 0x7f;
    if (const std::uint8_t k = known_[pt].load(std::memory_order_acquire); k != 0)
      return static_cast<FrameCodec>(k - 1);
    if (looks_like_annex_b(frame)) return FrameCodec::H264;
    std::lock_guard lock(codecs_mutex_);
    if (const std::uint8_t k = known_[pt].load(std::memory_order_acquire); k != 0)
      return static_cast<FrameCodec>(k - 1);
    if (!refresh_ || refreshed_.contains(pt)) {
      learn(pt, FrameCodec::OtherVideo);
      return FrameCodec::OtherVideo;
    }
    if (!refreshing_) {
      refreshing_ = true;
      refresh_([this, weak = weak_from_this()](const std::vector<webrtc::RtpCodecParameters>& codecs) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(codecs_mutex_);
        apply_codecs(codecs);
        refreshed_.insert(pending_.begin(), pending_.end());
        pending_.clear();
        refreshing_ = false;
      });
    }
    pending_.insert(pt);
    return std::nullopt;
  }

  void learn(std::uint8_t payload_type, FrameCodec codec) {
    known_[payload_type & 0x7f].store(static_cast<std::uint8_t>(static_cast<std::uint8_t>(codec) + 1),
                                      std::memory_order_release);
  }

  void apply_codecs(const std::vector<webrtc::RtpCodecParameters>& codecs) {
    for (const auto& c : codecs)
      if (c.payload_type >= 0 && c.payload_type < 128)
        learn(static_cast<std::uint8_t>(c.payload_type), frame_codec_from_name(c.name, audio_));
  }

  // Reports a state when it differs from the last one reported (every frame would be too
  // many reports); KeyRatcheted is reported every time a ratchet was followed.
  void report(FrameCryptionState state) {
    const int code = static_cast<int>(state);
    if (state != FrameCryptionState::KeyRatcheted && last_state_.exchange(code) == code) return;
    if (state == FrameCryptionState::KeyRatcheted) last_state_.store(code);
    observer_->state_changed(identity_, code);
  }

  bool encrypt(webrtc::TransformableFrameInterface& frame) {
    if (!enabled_.load()) return true;
    auto data = frame.GetData();
    ByteView view(data.data(), data.size());
    auto codec = codec_of(frame.GetPayloadType(), view);
    if (!codec) return false;
    thread_local Bytes buffer;  // reused by every frame this thread encrypts
    auto out = encrypt_frame(*keys_, ivs_, *codec, key_index_.load(), view, buffer);
    if (!out) {
      // Never send the frame in the clear while encryption is on.
      if (dropped_++ % 100 == 0)
        frame_cryptor_logger().warn("frame of {} not encrypted ({}), dropped", identity_, out.error().reason);
      report(out.error().state);
      return false;
    }
    frame.SetData(*out);
    report(FrameCryptionState::Ok);
    return true;
  }

  bool decrypt(webrtc::TransformableFrameInterface& frame) {
    if (!enabled_.load()) return true;
    auto data = frame.GetData();
    ByteView view(data.data(), data.size());
    if (injected(view)) {
      // A frame the media server made itself: it cannot know the key, so in an encrypted
      // room its frames are refused.
      if (injected_++ % 100 == 0) frame_cryptor_logger().warn("frame injected by the media server dropped");
      return false;
    }
    auto codec = codec_of(frame.GetPayloadType(), view);
    if (!codec) return false;
    thread_local Bytes buffer;  // reused by every frame this thread decrypts
    auto out = decrypt_frame(*keys_, *codec, view, buffer);
    if (!out) {
      if (dropped_++ % 100 == 0)
        frame_cryptor_logger().debug("frame from {} not decrypted ({})", identity_, out.error().reason);
      report(out.error().state);
      return false;
    }
    frame.SetData(out->data);
    report(out->ratcheted ? FrameCryptionState::KeyRatcheted : FrameCryptionState::Ok);
    return true;
  }

  const std::string identity_;
  const FrameDirection direction_;
  const bool audio_;
  // Whether a frame ends with the server's injected-frame trailer; without a lock on every
  // frame where the provider shares the trailer with its cryptors.
  bool injected(ByteView frame) const {
    if (!sif_trailer_) return keys_->has_sif_trailer(frame);
    FrameSnapshot<Bytes>::Read trailer(*sif_trailer_);
    return !trailer->empty() && frame.size() >= trailer->size() &&
           std::equal(trailer->begin(), trailer->end(), frame.end() - static_cast<std::ptrdiff_t>(trailer->size()));
  }

  const std::shared_ptr<KeyRing> keys_;
  const std::shared_ptr<FrameSnapshot<Bytes>> sif_trailer_;
  const std::shared_ptr<FrameCryptorObserver> observer_;
  IvSequence ivs_;
  std::atomic<bool> enabled_{true};
  std::atomic<std::uint8_t> key_index_{0};
  std::atomic<int> last_state_{static_cast<int>(FrameCryptionState::New)};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> injected_{0};
  std::mutex codecs_mutex_;
  // Codec + 1 by payload type; 0 while unknown.
  std::array<std::atomic<std::uint8_t>, 128> known_{};
  std::function<void(CodecsCallback)> refresh_;
  bool refreshing_ = false;
  std::set<std::uint8_t> pending_;
  std::set<std::uint8_t> refreshed_;
};

// ---- frame cryptor ----------------------------------------------------------------------

FrameCryptor::FrameCryptor(std::shared_ptr<FrameCryptorStage> stage, std::shared_ptr<FrameTransformerChain> chain)
    : stage_(std::move(stage)), chain_(std::move(chain)) {
  chain_->set_stage(FrameStageSlot::Cryptor, stage_);
}

namespace {

// Reads the codecs on the signalling thread (where the sender's and receiver's calls run
// without blocking a thread of the media library) and hands them to `done` there. The
// record is held weakly: the stage sits in the chain that the library's sender or
// receiver holds, so holding the record (and through it the library's object) here would
// be a cycle that keeps the stage, its key ring and the library's object forever.
template <class Core>
std::function<void(FrameCryptorStage::CodecsCallback)> codec_reader(const std::shared_ptr<Core>& core) {
  if (core->signaling_thread() == nullptr) return {};
  return [weak = std::weak_ptr<Core>(core)](FrameCryptorStage::CodecsCallback done) {
    auto record = weak.lock();
    if (!record) return;
    record->signaling_thread()->PostTask(
        [native = record->native(), done = std::move(done)] { done(native->GetParameters().codecs); });
  };
}

template <class Core>
std::shared_ptr<FrameCryptorStage> stage_for(std::string identity, FrameDirection direction,
                                             const std::shared_ptr<Core>& record, const KeyProvider& key_provider) {
  const auto& native = record->native();
  const bool audio = native->media_type() == cricket::MEDIA_TYPE_AUDIO;
  auto stage = std::make_shared<FrameCryptorStage>(std::move(identity), direction, audio, key_provider);
  stage->set_codecs(native->GetParameters().codecs);
  stage->set_refresh(codec_reader(record));
  return stage;
}

}  // namespace

FrameCryptor FrameCryptor::detached(std::string participant_identity, FrameDirection direction, bool audio,
                                    const KeyProvider& key_provider) {
  auto stage = std::make_shared<FrameCryptorStage>(std::move(participant_identity), direction, audio, key_provider);
  return FrameCryptor(stage, FrameTransformerChain::detached(direction));
}

void FrameCryptor::set_enabled(bool enabled) {
  check_handle(stage_.get(), "FrameCryptor");
  stage_->set_enabled(enabled);
}

bool FrameCryptor::enabled() const {
  check_handle(stage_.get(), "FrameCryptor");
  return stage_->enabled();
}

void FrameCryptor::set_key_index(std::uint8_t index) {
  check_handle(stage_.get(), "FrameCryptor");
  stage_->set_key_index(index);
}

std::uint8_t FrameCryptor::key_index() const {
  check_handle(stage_.get(), "FrameCryptor");
  return stage_->key_index();
}

void FrameCryptor::set_packet_trailer_handler(const PacketTrailerHandler& handler) {
  check_handle(stage_.get(), "FrameCryptor");
  const auto& theirs = handler.chain();
  check_handle(theirs.get(), "PacketTrailerHandler");
  // A handler made for the same sender or receiver already sits on this chain.
  if (theirs == chain_) return;
  chain_->set_stage(FrameStageSlot::Trailer, theirs->stage(FrameStageSlot::Trailer));
}

void FrameCryptor::set_state_handler(std::optional<FrameCryptorStateHandler> handler) {
  check_handle(stage_.get(), "FrameCryptor");
  stage_->observer()->set_handler(std::move(handler));
}

void FrameCryptor::set_codec(std::uint8_t payload_type, FrameCodec codec) {
  check_handle(stage_.get(), "FrameCryptor");
  stage_->set_codec(payload_type, codec);
}

const std::string& FrameCryptor::participant_identity() const {
  check_handle(stage_.get(), "FrameCryptor");
  return stage_->identity();
}

// The factory's threads are the ones the sender's connection runs on; the sender's record
// knows them already. AES-CBC is not built: every cryptor uses AES-GCM.
FrameCryptor frame_cryptor_new_for_sender(const PeerConnectionFactory&, std::string participant_identity,
                                          EncryptionAlgorithm, const RtpSender& sender,
                                          const KeyProvider& key_provider) {
  const auto& record = sender.core();
  return FrameCryptor(stage_for(std::move(participant_identity), FrameDirection::Send, record, key_provider),
                      record->frame_chain());
}

FrameCryptor frame_cryptor_new_for_receiver(const PeerConnectionFactory&, std::string participant_identity,
                                            EncryptionAlgorithm, const RtpReceiver& receiver,
                                            const KeyProvider& key_provider) {
  const auto& record = receiver.core();
  return FrameCryptor(stage_for(std::move(participant_identity), FrameDirection::Receive, record, key_provider),
                      record->frame_chain());
}

// ---- data-packet cryptor ----------------------------------------------------------------

DataPacketCryptor data_packet_cryptor_new(EncryptionAlgorithm algorithm, const KeyProvider& provider) {
  return DataPacketCryptor{std::make_shared<DataPacketCipher>(algorithm, keys_of(provider))};
}

std::expected<EncryptedPayload, std::string> data_packet_cryptor_encrypt(const DataPacketCryptor& cryptor,
                                                                         std::string_view participant_identity,
                                                                         std::uint32_t key_index, ByteView payload) {
  check_handle(cryptor.handle.get(), "DataPacketCryptor");
  return cryptor.handle->encrypt(participant_identity, key_index, payload);
}

std::expected<Bytes, std::string> data_packet_cryptor_decrypt(const DataPacketCryptor& cryptor,
                                                              std::string_view participant_identity,
                                                              const EncryptedPayload& payload) {
  check_handle(cryptor.handle.get(), "DataPacketCryptor");
  return cryptor.handle->decrypt(participant_identity, payload);
}

}  // namespace vokari::media
