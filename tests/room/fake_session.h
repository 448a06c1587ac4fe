/*
 * Plays the session's side of publishing a track. The room code registers a cid, which leaves a
 * oneshot sender in the pending table, and then sends its AddTrack request. The test, or the hook
 * that answer_add_tracks installs, calls publish to take that sender out and deliver the TrackInfo
 * to the waiting receiver. One mutex guards the table and the recorded requests, while the preset
 * answers are plain fields that a test sets beforehand.
 */
#pragma once
// A session stand-in for the room model's tests: real peer connections from the shared
// factory, a pending-publication table the test (or an automatic "server") resolves, and
// a record of every request the session was handed.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "media/factory/runtime.h"
#include "media/peer/peer_connection_rtp.h"
#include "room/engine_link.h"

namespace vokari::room::testkit {

class FakeSession : public SessionLink {
 public:
  explicit FakeSession(media::PeerConnection publisher_pc) : publisher_pc(std::move(publisher_pc)) {}

  std::optional<rt::OneshotReceiver<rarizur::TrackInfo>> add_pending_publication(const std::string& cid) override {
    std::lock_guard l(mutex);
    // A cid that is already waiting is refused, so the first receiver keeps its sender.
    if (pending.contains(cid)) return std::nullopt;
    auto [tx, rx] = rt::make_oneshot<rarizur::TrackInfo>();
    pending.emplace(cid, std::move(tx));
    // The move is needed: rx is a structured binding, which a return statement does not move from
    // by itself.
    return std::move(rx);
  }
  void remove_pending_publication(const std::string& cid) override {
    std::lock_guard l(mutex);
    pending.erase(cid);
  }
  void send_request(rarizur::SignalRequest request) override {
    std::function<void(const rarizur::SignalRequest&)> hook;
    {
      std::lock_guard l(mutex);
      sent.push_back(request);
      // The hook is copied under the lock and called after it, because the automatic answer calls
      // publish, which takes the same non-recursive mutex and would deadlock. The answer arrives
      // before this method returns, so the cid must be registered before its AddTrack is sent.
      hook = on_send;
    }
    if (hook) hook(request);
  }
  media::PeerConnection publisher() override { return publisher_pc; }
  std::optional<media::PeerConnection> subscriber() override { return subscriber_pc; }
  bool single_pc_mode() override { return single_pc; }
  // An awaitable starts only when awaited, so the values are not recorded by the call alone.
  boost::asio::awaitable<void> set_publisher_bitrate(std::optional<std::uint64_t> target, bool screen) override {
    std::lock_guard l(mutex);
    target_bps = target;
    screen_share = screen;
    co_return;
  }
  std::expected<void, media::RtcError> remove_track(const media::RtpSender& sender) override {
    // Looks the publication up by the track's id and drops it before the preset failure is
    // considered, so a failed removal also ends the wait. It locks the mutex itself, so this
    // method must not hold it.
    if (auto track = sender.track()) remove_pending_publication(track->id());
    if (fail_remove) return std::unexpected(*fail_remove);
    return media::peer_connection_remove_track(publisher_pc, sender);
  }
  // No offer of this session is ever open: stopped at once.
  void stop_transceiver(const media::RtpTransceiver& transceiver) override { (void)transceiver.stop(); }
  std::optional<std::string> track_id_for_mid(const std::string& mid) override {
    std::lock_guard l(mutex);
    auto it = answer_track_ids.find(mid);
    if (it == answer_track_ids.end()) return std::nullopt;
    return it->second;
  }
  bool negotiation_requested() override { return negotiated; }
  std::optional<media::DataChannel> data_channel(SessionTarget target, DataPacketKind kind) override {
    const auto& channels = target == SessionTarget::Publisher ? publisher_channels : subscriber_channels;
    // The kind's numeric value is the array index; a channel the test did not set comes back
    // empty.
    return channels[static_cast<int>(kind)];
  }
  std::vector<std::pair<std::string, std::uint32_t>> reliable_receive_states() override { return receive_states; }

  // The server's record of the pending track `cid`; false when nothing waits for it.
  bool publish(const std::string& cid, rarizur::TrackInfo info) {
    // Carries the sender out of the locked block, so that send runs with the mutex free. The entry
    // is already erased, and a second publish for the same cid returns false.
    std::optional<rt::OneshotSender<rarizur::TrackInfo>> tx;
    {
      std::lock_guard l(mutex);
      auto it = pending.find(cid);
      if (it == pending.end()) return false;
      tx.emplace(std::move(it->second));
      pending.erase(it);
    }
    return tx->send(std::move(info));
  }
  // Answers every AddTrack at once, as the server does, with sids TR_1, TR_2, ...
  void answer_add_tracks() {
    // Capturing this is sound because the mutex member makes the session impossible to copy or
    // move.
    on_send = [this](const rarizur::SignalRequest& r) {
      if (!r.has_add_track()) return;
      rarizur::TrackInfo info;
      // Counts each AddTrack, even one whose cid is not waiting, so such a request uses up a
      // number.
      info.set_sid("TR_" + std::to_string(++published_count));
      info.set_name(r.add_track().name());
      info.set_type(r.add_track().type());
      info.set_source(r.add_track().source());
      publish(r.add_track().cid(), std::move(info));
    };
  }
  std::vector<rarizur::SignalRequest> requests() {
    std::lock_guard l(mutex);
    return sent;
  }

  // Not recursive: code holding it must not call a method that locks. Fields such as single_pc,
  // negotiated and fail_remove are read without it, so set them before other threads use the
  // session.
  std::mutex mutex;
  media::PeerConnection publisher_pc;
  std::optional<media::PeerConnection> subscriber_pc;
  bool single_pc = false;
  bool negotiated = false;
  std::optional<media::RtcError> fail_remove;
  std::map<std::string, rt::OneshotSender<rarizur::TrackInfo>> pending;
  std::map<std::string, std::string> answer_track_ids;
  std::vector<rarizur::SignalRequest> sent;
  std::function<void(const rarizur::SignalRequest&)> on_send;
  int published_count = 0;
  // Empty both before the first call and after a call that passed no target.
  std::optional<std::uint64_t> target_bps;
  bool screen_share = false;
  // Indexed by DataPacketKind (0 lossy, 1 reliable).
  std::optional<media::DataChannel> publisher_channels[2];
  std::optional<media::DataChannel> subscriber_channels[2];
  std::vector<std::pair<std::string, std::uint32_t>> receive_states;
};

}  // namespace vokari::room::testkit
