#pragma once
// Key provider, frame cryptors and data-packet cryptor: the typed handles through which
// the room encrypts media and data end to end. The cryptography and the frame layout are
// in e2ee/; a frame cryptor is the encryption stage of its sender's or
// receiver's frame transformer chain (frame_transformer.h), next to the packet-trailer
// stage.
//
// Safe forms kept by every cryptor:
// - an enabled sender cryptor that cannot encrypt a frame (no usable key, a frame it
//   cannot parse) drops the frame: nothing leaves in the clear while encryption is on;
// - an enabled receiver cryptor drops frames that end with the media server's
//   injected-frame trailer (key_provider_set_sif_trailer) instead of decoding them, and
//   drops every frame that does not decrypt.

#ifdef NDEBUG
#error "media binding code must be compiled without NDEBUG (the media library was built with its debug checks on)"
#endif

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/e2ee/data_packet_cipher.h"
#include "media/e2ee/frame_cipher.h"
#include "media/transform/frame_snapshot.h"
#include "media/transform/frame_transformer.h"

namespace vokari::media {

class PacketTrailerHandler;

// ---- key provider -----------------------------------------------------------------------

// Shared handle of a key provider; copies share the provider. The cryptors read the
// server's trailer from `sif_trailer` without a lock (none: they ask the key ring).
struct KeyProvider {
  std::shared_ptr<KeyRing> handle;
  std::shared_ptr<FrameSnapshot<Bytes>> sif_trailer = nullptr;
};

// Shared-key mode: one key for all participants; `key` goes to index 0.
KeyProvider key_provider_with_shared_key(const KeyProviderOptions& options, ByteView key);
bool key_provider_set_shared_key(const KeyProvider& provider, std::int32_t index, ByteView key);
// Ratchets the key at `index` forward once; the new key material, or nothing.
std::optional<Bytes> key_provider_ratchet_shared_key(const KeyProvider& provider, std::int32_t index);
std::optional<Bytes> key_provider_export_shared_key(const KeyProvider& provider, std::int32_t index);
// The index of the shared key set last (0 before any).
std::int32_t key_provider_current_key_index(const KeyProvider& provider);
// The trailer the media server appends to frames it injects itself.
void key_provider_set_sif_trailer(const KeyProvider& provider, ByteView trailer);

// ---- frame cryptor ----------------------------------------------------------------------

using FrameCryptorStateHandler = std::function<void(const std::string& participant_identity, FrameCryptionState state)>;

// The cryptor's observer cell: a short lock and an optional state handler. The cryptor's
// stage holds it as long as the media library may still report through it.
class FrameCryptorObserver {
 public:
  void set_handler(std::optional<FrameCryptorStateHandler> handler);
  // A state report with the media library's code. Without a handler the report is
  // dropped unexamined; with one, a code above 6 is a fault stop.
  void state_changed(const std::string& participant_identity, int code);

 private:
  std::mutex mutex_;
  std::optional<FrameCryptorStateHandler> handler_;
};

class FrameCryptorStage;

class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;

class FrameCryptor {
 public:
  // A cryptor on a chain of its own (not installed anywhere); tests drive the chain.
  static FrameCryptor detached(std::string participant_identity, FrameDirection direction, bool audio,
                               const KeyProvider& key_provider);

  void set_enabled(bool enabled);
  bool enabled() const;
  // The key index a sender encrypts with (default 0); receivers read it from each frame.
  void set_key_index(std::uint8_t index);
  std::uint8_t key_index() const;
  // Puts the handler's trailer stage on this cryptor's chain (a no-op when the handler
  // was made for the same sender or receiver, as it normally is).
  void set_packet_trailer_handler(const PacketTrailerHandler& handler);
  void set_state_handler(std::optional<FrameCryptorStateHandler> handler);

  // Payload type -> codec, for tests and for codecs negotiated after creation.
  void set_codec(std::uint8_t payload_type, FrameCodec codec);

  const std::string& participant_identity() const;
  const std::shared_ptr<FrameTransformerChain>& chain() const { return chain_; }

 private:
  friend FrameCryptor frame_cryptor_new_for_sender(const PeerConnectionFactory&, std::string, EncryptionAlgorithm,
                                                   const RtpSender&, const KeyProvider&);
  friend FrameCryptor frame_cryptor_new_for_receiver(const PeerConnectionFactory&, std::string, EncryptionAlgorithm,
                                                     const RtpReceiver&, const KeyProvider&);
  FrameCryptor(std::shared_ptr<FrameCryptorStage> stage, std::shared_ptr<FrameTransformerChain> chain);

  std::shared_ptr<FrameCryptorStage> stage_;
  std::shared_ptr<FrameTransformerChain> chain_;
};

// A cryptor, created enabled, as the encryption stage of the sender's (encrypting) or
// receiver's (decrypting) frame transformer chain. The payload types of the negotiated
// codecs are read from the sender's or receiver's parameters now; a video frame with a
// payload type not known yet makes the cryptor read them again on the connection's
// signalling thread (the frame is dropped meanwhile).
FrameCryptor frame_cryptor_new_for_sender(const PeerConnectionFactory& factory, std::string participant_identity,
                                          EncryptionAlgorithm algorithm, const RtpSender& sender,
                                          const KeyProvider& key_provider);
FrameCryptor frame_cryptor_new_for_receiver(const PeerConnectionFactory& factory, std::string participant_identity,
                                            EncryptionAlgorithm algorithm, const RtpReceiver& receiver,
                                            const KeyProvider& key_provider);

// ---- data-packet cryptor ----------------------------------------------------------------

struct DataPacketCryptor {
  std::shared_ptr<DataPacketCipher> handle;
};

DataPacketCryptor data_packet_cryptor_new(EncryptionAlgorithm algorithm, const KeyProvider& provider);
// Errors: "Encryption failed: ..." / "Decryption failed: ...".
std::expected<EncryptedPayload, std::string> data_packet_cryptor_encrypt(const DataPacketCryptor& cryptor,
                                                                         std::string_view participant_identity,
                                                                         std::uint32_t key_index, ByteView payload);
std::expected<Bytes, std::string> data_packet_cryptor_decrypt(const DataPacketCryptor& cryptor,
                                                              std::string_view participant_identity,
                                                              const EncryptedPayload& payload);

}  // namespace vokari::media
