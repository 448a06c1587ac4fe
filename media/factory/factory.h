#pragma once
// The peer-connection factory: every peer connection (and, in the media parts built on
// it, every local track) of the process is made through it. It owns the media library's
// three threads, the Opus-capable audio codecs and a playout-only audio device.

#include <api/scoped_refptr.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "media/core/conventions.h"
#include "media/peer/peer_connection.h"

namespace rtc {
class Thread;
}
namespace webrtc {
class AudioDeviceModule;
class PeerConnectionFactoryInterface;
}  // namespace webrtc

namespace vokari::media {

struct FactoryOptions {
  // Field trial "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/".
  bool zero_playout_delay = false;
  // Field trial "WebRTC-IceHandshakeDtls/Enabled/". This media library build has no such
  // handshake: the trial is set and does nothing.
  bool dtls_in_ice_handshake = true;
  // For tests only, never in shipped defaults: gather on the loopback interface and on
  // nothing else (clears the network ignore mask, limits the allocator to `lo`).
  bool loopback_only = false;
};

// The field-trial string the factory is made with: always "WebRTC-Pacer-DrainQueue/Disabled/"
// (the pacer sends no burst above its rate), then the options', e.g.
// "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/WebRTC-IceHandshakeDtls/Enabled/".
std::string field_trials_text(const FactoryOptions& options);

namespace detail {
struct FactoryCore;
// Factories whose threads still exist (for tests of the release path).
int factories_alive();
}  // namespace detail

class PeerConnectionFactory {
 public:
  PeerConnectionFactory() = default;

  // Starts the media library's threads and makes its factory.
  static PeerConnectionFactory create(const FactoryOptions& options = {});

  // A new peer connection with a fresh observer record (nine empty handler slots).
  std::expected<PeerConnection, RtcError> create_peer_connection(RtcConfiguration config) const;

  // Objects made from the factory hold this to keep its threads alive.
  std::shared_ptr<const void> keepalive() const;

  // Runs `work` on the library's signalling thread, after all work posted there before it,
  // and lets go of what it holds there. The library's objects take calls on that thread
  // straight through, while a call from any other thread waits for it (and a loaded machine
  // may keep it busy for hundreds of milliseconds): a caller that must not wait hands its
  // calls over here and goes on at once. Work posted to an empty factory is dropped here.
  void post_to_signalling_thread(std::move_only_function<void()> work) const;
  bool empty() const { return core_ == nullptr; }

 private:
  friend struct NativeDoor;  // media/factory/native.h
  webrtc::PeerConnectionFactoryInterface& native() const;
  ::rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_device() const;
  ::rtc::Thread* signaling_thread() const;
  ::rtc::Thread* worker_thread() const;
  ::rtc::Thread* network_thread() const;
  explicit PeerConnectionFactory(std::shared_ptr<detail::FactoryCore> core) : core_(std::move(core)) {}
  detail::FactoryCore& core() const;
  std::shared_ptr<detail::FactoryCore> core_;
};

// A fresh random identifier (the label of every new local track).
std::string create_random_id();

}  // namespace vokari::media
