#pragma once
// A scripted media-room client for end-to-end tests: it joins the test media server through
// the signalling client and speaks to it with the media binding's peer connections, in
// either mode the server offers:
//  - two peer connections: its publisher sends its tracks and its data channels carry its
//    data to the server; the server offers a subscriber connection with the others' tracks
//    and opens "_reliable" and "_lossy" on it for data to the client;
//  - one peer connection: the join carries the first offer; the negotiated channels 100..102
//    carry data both ways; media for the client arrives on receive-only sections, which it
//    adds when the server asks for them.
// It can push a tone on an audio track, send and receive data packets, encrypt its frames
// and data with a shared key, and records what the server tells it.
//
// Handlers of the server's responses run on one thread of the client's own; tests call the
// public operations from their own thread.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <api/peer_connection_interface.h>

#include "media/audio/audio_stream.h"
#include "media/peer/data_channel.h"
#include "media/factory/factory.h"
#include "media/e2ee/frame_cryptor.h"
#include "media/factory/local_tracks.h"
#include "media/core/media_track.h"
#include "media/peer/peer_connection.h"
#include "media/peer/peer_connection_rtp.h"
#include "media/peer/rtp.h"
#include "tests/support/loopback.h"
#include "rtc_engine/signal/signal_client.h"
#include "tests/support/media_server_process.h"
#include "tests/support/tone.h"

namespace vokari::e2e {

namespace pb = ::vokari::rarizur;
using media::testkit::EventLog;

// Generous limits: CI may run this on two busy cores next to other tests.
inline constexpr std::chrono::seconds kWait{45};

using ::vokari::testkit::random_hex;

struct ClientOptions {
  std::string label = "client";  // for log lines and failure texts
  bool single_pc = false;
  // Frames of every track (sent and received) are encrypted with this shared key.
  std::optional<media::Bytes> frame_key;
  // Data packets are encrypted too (with the same key provider).
  bool encrypt_data = false;
};

// A track the server forwards to this client.
struct RemoteTrack {
  std::string stream_id;  // "PA_x|TR_y"
  std::string track_id;   // "TR_y"
  std::string publisher_sid() const { return stream_id.substr(0, stream_id.find('|')); }
  std::optional<media::RtpReceiver> receiver;
  std::optional<media::MediaStreamTrack> track;
};

// A data packet as it reached this client: the packet as the server relayed it, and the
// user packet it carries (after decryption when it came encrypted).
struct ReceivedData {
  std::string channel;  // the label it came on
  pb::DataPacket packet;
  std::optional<pb::UserPacket> user;
  bool encrypted = false;
  bool decrypted = false;
};

// Pushes a sine tone into an audio source in 10 ms frames, from a thread of its own.
using ::vokari::testkit::energy_at;
using ::vokari::testkit::TonePusher;

// Listens on a remote audio track (mono, 48 kHz).
class AudioListener {
 public:
  explicit AudioListener(const RemoteTrack& track);
  // Skips silence until something loud arrives, then returns `seconds` of audio from
  // there; what arrived so far when the limit passes first.
  std::vector<std::int16_t> hear(double seconds, std::chrono::milliseconds limit = kWait);
  // Number of loud 10 ms frames among those that arrive until `until` returns true (polled
  // between frames) or the limit passes.
  template <class Until>
  int count_loud(Until until, std::chrono::milliseconds limit = kWait) {
    int loud = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      auto f = stream_.wait_next(std::chrono::milliseconds(200));
      if (f && is_loud(f->data)) ++loud;
    }
    return loud;
  }
  static bool is_loud(const std::vector<std::int16_t>& samples);

 private:
  media::NativeAudioStream stream_;
};

class TestClient {
  // First, so that it goes last: everything below may hold the media library's objects.
  media::PeerConnectionFactory factory_;

 public:
  TestClient(testkit::MediaServerProcess& server, std::string room, ClientOptions options);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Joins the room; false (with a test failure) when it does not succeed.
  bool join();
  const std::string& identity() const { return identity_; }
  std::string sid() const;
  pb::JoinResponse join_response() const;

  // Announces an audio track, waits for the server's sid, adds it to the publishing
  // connection, negotiates and starts a tone on it. The track's sid, or none.
  std::optional<std::string> publish_tone(double hz);

  // Sends a user packet on the channel of `kind`. `claimed_identity` and `claimed_sid` are
  // written into the packet as its sender (the server must replace them). False when the
  // channel did not open in time or the send failed.
  bool send_user(std::string_view payload, std::optional<std::string> topic, pb::DataPacket::Kind kind,
                 std::vector<std::string> destination_identities = {}, std::string claimed_identity = {},
                 std::string claimed_sid = {});

  // Waits for a remote track from the participant with this sid.
  std::optional<RemoteTrack> wait_track_from(const std::string& publisher_sid, std::chrono::milliseconds limit = kWait);
  // Waits until a participant update shows `sid` in `state`.
  bool wait_participant_state(const std::string& sid, pb::ParticipantInfo::State state,
                              std::chrono::milliseconds limit = kWait);
  // Waits until the receiving cryptor of a remote track reported `state`.
  bool wait_receive_state(media::FrameCryptionState state, std::chrono::milliseconds limit = kWait);
  bool receive_state_seen(media::FrameCryptionState state) const;

  // Sends a clean leave and closes the signalling connection and the peer connections.
  void leave();

  EventLog<ReceivedData> data;
  EventLog<pb::ParticipantInfo> updates;
  EventLog<RemoteTrack> tracks;
  EventLog<pb::SignalResponse> responses;
  EventLog<media::FrameCryptionState> receive_states;

 private:
  struct Pc {
    media::PeerConnection pc;
    pb::SignalTarget target = pb::PUBLISHER;
    std::mutex mutex;  // one negotiation step at a time
    bool remote_set = false;
    std::vector<media::IceCandidate> pending;  // remote candidates before the remote description
  };

  void make_connections();
  void watch(Pc& pc);
  void dispatch_loop();
  void handle(const pb::SignalResponse& r);
  void on_answer(const pb::SessionDescription& answer);
  void on_subscriber_offer(const pb::SessionDescription& offer);
  void on_trickle(const pb::TrickleRequest& trickle);
  void on_media_sections(const pb::MediaSectionsRequirement& req);
  void on_track(media::TrackEvent e);
  void add_remote_track(RemoteTrack t);
  void install_receive_cryptor(const media::RtpReceiver& receiver, const std::string& publisher_identity);
  void on_channel_message(const std::string& label, const media::DataBuffer& buffer);
  void watch_channel(const media::DataChannel& channel);
  // A new publisher offer, or one more after the answer of the offer in flight.
  void renegotiate();
  std::optional<pb::SessionDescription> make_publisher_offer();
  void send(pb::SignalRequest r);
  bool set_remote(Pc& pc, media::SdpType type, const std::string& sdp);
  std::string identity_of(const std::string& sid) const;
  void close_all();

  testkit::MediaServerProcess& server_;
  std::string room_;
  ClientOptions options_;
  std::string identity_;
  std::optional<media::KeyProvider> keys_;
  std::optional<media::DataPacketCryptor> data_cryptor_;

  boost::asio::thread_pool pool_{2};
  std::shared_ptr<vokari::rtc_engine::SignalClient> signal_;
  std::optional<vokari::rt::QueueReceiver<vokari::rtc_engine::SignalEvent>> events_;
  std::thread dispatcher_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // the fields below
  pb::JoinResponse join_;
  std::map<std::string, std::string> identities_;  // sid -> identity
  std::vector<pb::SignalRequest> early_;           // requests before the signalling connection exists
  bool connected_ = false;
  bool offering_ = false;
  bool offer_again_ = false;
  std::uint32_t next_sequence_ = 1;
  bool closed_ = false;

  std::unique_ptr<Pc> publisher_;
  std::unique_ptr<Pc> subscriber_;                          // two-connection mode only
  std::map<std::string, media::DataChannel> own_channels_;  // by label
  std::vector<media::DataChannel> server_channels_;         // opened by the server
  std::vector<media::FrameCryptor> cryptors_;
  std::set<std::pair<const void*, std::string>> seen_tracks_;  // receiver, track id
  std::set<const void*> decrypting_;                           // receivers with a cryptor
  std::vector<std::unique_ptr<TonePusher>> tones_;
  std::vector<media::RtcAudioTrack> local_tracks_;
};

}  // namespace vokari::e2e
