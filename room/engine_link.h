#pragma once
// What the room model needs of the RTC engine under it. The engine implements this; the
// room model holds it by shared handle and never sees more of the engine.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "utils/async/queue.h"
#include "rtc_engine/rtc_events.h"

namespace vokari::room {

// The engine's errors reach the room as the engine's own typed value.
using rtc_engine::EngineError;

// --- publishing and sync state: one signalling session as the room sees it -----------------

// Which peer connection a data channel belongs to.
enum class SessionTarget : std::uint8_t { Publisher = 0, Subscriber = 1 };

class SessionLink {
 public:
  virtual ~SessionLink() = default;

  // Pending publications, by the native track's id (`cid`). `add_pending_publication`
  // registers one and gives the receiver of the server's record of the track; none while
  // a receiver of that cid still waits (one dropped unanswered frees the cid). The receiver ends empty when the entry
  // is dropped (the track was removed, or the session closed).
  virtual std::optional<rt::OneshotReceiver<rarizur::TrackInfo>> add_pending_publication(const std::string& cid) = 0;
  virtual void remove_pending_publication(const std::string& cid) = 0;
  // Hands a request to this session's signalling client; the outcome is not reported.
  virtual void send_request(rarizur::SignalRequest request) = 0;

  // The publisher peer connection (it also receives in single-PC mode) and the subscriber
  // one (none in single-PC mode).
  virtual media::PeerConnection publisher() = 0;
  virtual std::optional<media::PeerConnection> subscriber() = 0;
  virtual bool single_pc_mode() = 0;
  // The start-bitrate hint of the publisher's next offers.
  // Aborted: the hint may or may not be set; nothing else changes.
  virtual boost::asio::awaitable<void> set_publisher_bitrate(std::optional<std::uint64_t> target_bps,
                                                             bool screen_share) = 0;
  // Drops the pending publication of the sender's track, then removes the sender from the
  // publisher.
  virtual std::expected<void, media::RtcError> remove_track(const media::RtpSender& sender) = 0;
  // Stops a publisher transceiver once no offer of the publisher is open (at once when none
  // is): an answer to an offer made before the stop must not reach a stopped sender.
  virtual void stop_transceiver(const media::RtpTransceiver& transceiver) = 0;
  // Single-PC mode: the track id the server's answers gave for this media id.
  virtual std::optional<std::string> track_id_for_mid(const std::string& mid) = 0;

  // Whether a publisher negotiation was ever asked for in this session.
  virtual bool negotiation_requested() = 0;
  // The publisher's channels always exist; a subscriber one only once the server opened it.
  virtual std::optional<media::DataChannel> data_channel(SessionTarget target, DataPacketKind kind) = 0;
  // The reliable data bytes this session was given and has not yet got out of its channel.
  virtual std::uint64_t reliable_data_unsent() { return 0; }
  // (sender identity, last reliable sequence) of every sender still in the de-duplication
  // table, expired entries dropped.
  virtual std::vector<std::pair<std::string, std::uint32_t>> reliable_receive_states() = 0;
};

// The current session, kept current (no reconnection starts) for as long as `hold` lives.
struct CurrentSession {
  std::shared_ptr<SessionLink> session;
  std::shared_ptr<void> hold;
};

class EngineLink {
 public:
  virtual ~EngineLink() = default;

  // Sends one request through the current session: waits while a reconnection runs and
  // fails once the engine is closed.
  // Aborted: the request may already be with the session and still go out.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> send_request(rarizur::SignalRequest request) = 0;
  // Hands one request to the current session without waiting or checking.
  // Aborted: the request is handed over before the first wait, so it goes out.
  virtual boost::asio::awaitable<void> forward_request(rarizur::SignalRequest request) = 0;
  // The data path: fills in the sender unless `sender_given`, encrypts when data
  // encryption is on, numbers reliable packets and queues the packet. Returns when the
  // path has accepted or refused it.
  // Aborted: the packet may already be queued (and numbered) and still go out.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> publish_data(rarizur::DataPacket packet,
                                                                                DataPacketKind kind,
                                                                                bool sender_given) = 0;
  // Lets the reliable data a full restart carried over go (see `hold_carried_data`).
  virtual void release_carried_data() {}
  // Starts a task that the engine keeps until it ends or the engine closes.
  virtual void start_task(std::string name, std::move_only_function<boost::asio::awaitable<void>()> task) = 0;

  // --- data tracks ---
  // Waits until the publisher connection is usable (it may have to be negotiated first).
  // Aborted: a negotiation it asked for goes on; nothing is withdrawn.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected() {
    co_return std::unexpected(EngineError::internal("data tracks are not supported by this engine"));
  }
  // Puts the packets of one data-track frame into the data-track sender's one-frame slot;
  // a frame still waiting there is dropped in favour of the newer one.
  virtual void queue_data_track_frame(std::vector<std::vector<std::uint8_t>> packets) { (void)packets; }

  // --- publishing and sync state ---
  // Waits while a reconnection runs; "engine is closed" once the engine is closed.
  // Aborted: no hold is left behind; a reconnection is not held back by it.
  virtual boost::asio::awaitable<std::expected<CurrentSession, EngineError>> current_session() = 0;
  // Whichever session is current now, without waiting or checking.
  virtual std::shared_ptr<SessionLink> session_now() = 0;
  // Asks the current session for a publisher negotiation; nothing when the engine is closed.
  // Aborted: the negotiation may or may not have been asked for.
  virtual boost::asio::awaitable<void> publisher_negotiation() = 0;
  // --- the room's life: engine-event matching and the close ---
  // Closes the engine with `reason`: the current session leaves the room, the event queue
  // gets Disconnected {reason} and then ends. Returns when the engine is closed; a second
  // call does nothing.
  // Aborted: the close may stop half way, and a second call still does nothing: the caller
  // must not assume the engine closed.
  virtual boost::asio::awaitable<void> close(rtc_engine::DisconnectReason reason) = 0;
  // Facts of the current session, read as they are. These never wait for a reconnection to
  // end: the room task asks them while handling an event, and a reconnection waits for the
  // room task to acknowledge its stages.
  // These three do not wait: an abort changes nothing.
  // The signalling server address.
  virtual boost::asio::awaitable<std::expected<std::string, EngineError>> server_url() = 0;
  // Whether the session runs on one peer connection.
  virtual boost::asio::awaitable<std::expected<bool, EngineError>> single_pc_mode() = 0;
  // The track id the session's answers gave a media id, if any.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, EngineError>> track_id_for_mid(
      std::string mid) = 0;
};

}  // namespace vokari::room
