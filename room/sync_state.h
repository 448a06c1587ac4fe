#pragma once
// After a resume the server learns what the client still holds: its session descriptions,
// the remote tracks it does or does not want, its published tracks and data tracks, its
// data channels and how far it has read each sender's reliable data.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "room/engine_link.h"
#include "room/participant/participant.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"

namespace vokari::room {

// What the room gives the sync state; each callable is asked when its part is built.
struct SyncStateSources {
  bool auto_subscribe = true;
  LocalParticipant local;
  // A snapshot of the room's remote participants.
  std::function<std::vector<RemoteParticipant>()> remote_participants;
  // The local data-track manager's published tracks, in its order; empty when the
  // manager is gone. Absent: none.
  std::function<boost::asio::awaitable<std::vector<rarizur::PublishDataTrackResponse>>()> published_data_tracks;
};

// The request, or none when the session lacks a description it needs (logged).
// Aborted: nothing is sent.
boost::asio::awaitable<std::optional<rarizur::SyncState>> build_sync_state(SessionLink& session,
                                                                           const SyncStateSources& sources);

// Builds the request on the current session and hands it to the engine, or logs why it
// skipped; signals `ack` in both cases.
// Aborted: the request may have gone out; `ack` is dropped unsignalled.
boost::asio::awaitable<void> send_sync_state(std::shared_ptr<EngineLink> engine, SyncStateSources sources,
                                             rtc_engine::AckSender ack);

}  // namespace vokari::room
