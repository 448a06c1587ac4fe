#pragma once
// One peer connection of a session, as the publisher (sends our tracks and the data
// channels, makes the offers) or the subscriber (answers the media server's offers).
//
// The transport holds back remote ICE candidates until a remote description is set, and
// again while an ICE restart is under way; runs its offers and answers through the SDP
// rewrites and dumps; and turns offer requests made while an offer is open into one later
// offer. Its operations are serialised by one asynchronous lock, held across the awaited
// library calls of an operation. Media-library failures come back as EngineError Rtc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "media/peer/session_description.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/clock.h"
#include "utils/async/sync.h"

namespace vokari::rtc_engine {

using OfferOptions = media::OfferOptions;

struct TransportState {
  // Target bitrate of the last published track (the sum of its encodings' maximums).
  std::optional<std::uint64_t> target_bps;
  // An offer sent before it was set locally (the single-PC initial offer): set as local
  // description just before the next remote description.
  std::optional<media::SessionDescription> pending_local_description;
  // Remote candidates held back, in arrival order.
  std::vector<media::IceCandidate> pending_candidates;
  std::optional<std::chrono::nanoseconds> connection_setup_time;
  bool new_offer_pending = false;
  bool ice_restart_in_progress = false;
  bool single_pc_mode = false;
  bool screen_share = false;
  bool start_bitrate_applied = false;
};

class PeerTransport : public std::enable_shared_from_this<PeerTransport> {
 public:
  using Result = std::expected<void, EngineError>;
  // Called with each offer once it is the local description, on the task that made it
  // and with the transport's lock held: it may only queue the offer.
  using OfferHandler = std::move_only_function<void(const media::SessionDescription&)>;

  // `clock` dates the transport's SDP dumps.
  static std::shared_ptr<PeerTransport> create(media::PeerConnection peer_connection, TransportTarget target,
                                               bool single_pc_mode, std::shared_ptr<const rt::Clock> clock);

  // Aborted: a candidate held back stays held; one handed to the library may still be added.
  rt::asio::awaitable<Result> add_ice_candidate(media::IceCandidate candidate);
  // Aborted: a library call already made goes on (the description may still be set), and
  // held candidates not yet added are lost; the caller must not assume either way.
  rt::asio::awaitable<Result> set_remote_description(media::SessionDescription description);
  // The offer goes to the offer handler, not to the caller.
  // Aborted: an ICE restart asked for stays marked; an offer the library set as local
  // description after the abort is never handed to the offer handler, so the connection
  // may stay with an open offer the server never saw.
  rt::asio::awaitable<Result> create_offer(OfferOptions options = {});
  // Answers an offer of the server; the caller sends the answer.
  // Aborted: as set_remote_description; an answer set as local description is not returned.
  rt::asio::awaitable<std::expected<media::SessionDescription, EngineError>> create_answer(
      media::SessionDescription offer);
  // Stops the transceiver (its section is rejected at the next offer), but never while an
  // offer of ours is open or a remote offer is being answered: the answer to an offer made
  // before the stop would set the layers of the stopped sender, which ends the process
  // inside the media library. Stopped at once when the connection is stable and no
  // operation runs; otherwise queued for the next operation that leaves it stable (every
  // offer asked for starts one). Never waits for the lock; a stop still queued when the
  // connection closes is moot.
  void stop_transceiver(media::RtpTransceiver transceiver);
  // Never waits for the lock.
  void close();

  void set_offer_handler(OfferHandler handler);

  // Runs `f` on the state under the transport's lock.
  // Aborted: `f` does not run.
  template <class F>
  rt::asio::awaitable<void> with_state(F f) {
    auto guard = co_await state_lock_.lock();
    f(state_);
  }

  const media::PeerConnection& peer_connection() const { return peer_connection_; }
  TransportTarget target() const { return target_; }
  const rt::Clock& clock() const { return *clock_; }

  // Connection-state changes to Connected, and to any other state, reported so far.
  std::atomic<std::uint32_t> connected_count{0};
  std::atomic<std::uint32_t> other_state_count{0};

  PeerTransport(media::PeerConnection peer_connection, TransportTarget target, bool single_pc_mode,
                std::shared_ptr<const rt::Clock> clock);

 private:
  // Aborted: as create_offer.
  rt::asio::awaitable<Result> create_offer_locked(OfferOptions options);
  // With the state lock held: stops the queued transceivers if the connection is stable
  // and no offer of ours is out.
  void stop_queued_transceivers_locked();

  media::PeerConnection peer_connection_;
  TransportTarget target_;
  std::shared_ptr<const rt::Clock> clock_;
  rt::AsyncMutex state_lock_;
  TransportState state_;
  std::mutex handler_mutex_;
  OfferHandler offer_handler_;
  std::mutex stop_mutex_;
  std::vector<media::RtpTransceiver> to_stop_;
};

// Replaces `description` (and `text`) by `rewritten` when it differs and parses as a
// description of the same type; otherwise keeps both and, when `warning` is not empty,
// logs it with the parse error. True when the rewrite was taken.
bool accept_rewrite(media::SessionDescription& description, std::string& text, std::string rewritten,
                    std::string_view warning);

}  // namespace vokari::rtc_engine
