#pragma once
// What the room calls of the parts of the model beside it (publishing, encryption, RPC,
// data streams): one record of entry points, filled by connect's caller and shared by the
// room's tasks.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "room/participant/participant.h"
#include "room/participant/remote_participants.h"
#include "rtc_engine/rtc_events.h"

namespace vokari::room {

class Room;
class EncryptionStateCell;

// A data-stream packet on its way to the data-stream service.
using DataStreamInput = std::variant<rtc_engine::event::DataStreamHeader, rtc_engine::event::DataStreamChunk,
                                     rtc_engine::event::DataStreamTrailer>;

// What the room calls of the parts of the model beside it. An empty entry means there is
// nothing to do for that call.
struct RoomServices {
  using Task = boost::asio::awaitable<void>;

  // Publishing: takes one local publication off the connection (listeners get
  // LocalTrackUnpublished); publishes one again after a full restart; sends the local
  // participant's subscription permissions; sends the sync state after a resume and then
  // acknowledges.
  std::function<Task(LocalParticipant, std::string sid)> unpublish_track;
  std::function<Task(Room, LocalParticipant, LocalTrackPublication)> republish_track;
  std::function<Task(LocalParticipant)> send_track_permissions;
  std::function<Task(Room, rtc_engine::AckSender)> send_sync_state;

  // End-to-end encryption.
  std::function<void(const LocalParticipant&, const LocalTrackPublication&, const LocalTrack&)>
      on_local_track_published;
  std::function<void(const LocalParticipant&, const LocalTrackPublication&)> on_local_track_unpublished;
  std::function<void(const RemoteParticipant&, const RemoteTrackPublication&, const RemoteTrack&)> on_track_subscribed;
  std::function<void(const RemoteParticipant&, const RemoteTrackPublication&)> on_track_unsubscribed;
  std::function<void()> e2ee_cleanup;
  // Where the cryptors' state reports arrive: connect points it at the room, which turns
  // each into EncryptionStateChanged. None: the room reports no encryption state.
  std::shared_ptr<EncryptionStateCell> encryption_states;

  // RPC: serving a request (as a task of its own), responses and acknowledgements of the
  // room's own calls, a participant gone (its calls lose their channels), and the close
  // (every waiting call fails).
  std::function<void(Room, rtc_engine::event::RpcRequest)> serve_rpc_request;
  std::function<void(rtc_engine::event::RpcResponse)> rpc_response;
  std::function<void(std::string request_id)> rpc_ack;
  std::function<void(std::string identity)> rpc_participant_gone;
  std::function<void()> rpc_fail_pending;

  // Data streams: packets in, the notice that a participant is gone (its identity), and
  // the notice that a packet of a participant could not be read (its identity, why).
  std::function<void(DataStreamInput)> data_stream_input;
  std::function<void(std::string identity)> data_stream_participant_gone;
  std::function<void(std::string identity, std::string reason)> data_stream_packet_unreadable;
};

}  // namespace vokari::room
