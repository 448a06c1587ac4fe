#pragma once
// The room's handlers of engine events and the helpers they share. Internal to the room.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "room/room.h"

namespace vokari::room::detail {

spdlog::logger& room_logger();

// --- shared helpers (room.cpp) ---------------------------------------------------------------

inline void dispatch(const Room& room, const RoomEvent& event) { room->listeners->dispatch(event); }

// Starts a task that runs on after its handler has returned; the room keeps its handle.
void start_side_task(const Room& room, std::string name, std::move_only_function<boost::asio::awaitable<void>()> task);

std::optional<RemoteParticipant> remote_by_sid(const Room& room, std::string_view sid);
// The local participant when the sid is its own, else the remote participant of that sid.
std::optional<Participant> participant_by_sid(const Room& room, std::string_view sid);
// True when the record names the local participant, by sid or by identity.
bool is_local(const Room& room, const rarizur::ParticipantInfo& info);

// A new remote participant with the room's handlers, in the map under its identity.
std::expected<RemoteParticipant, std::string> create_remote_participant(const Room& room,
                                                                        const rarizur::ParticipantInfo& info);
// Unpublishes its tracks, takes it out of the map and reports it gone.
void remove_remote_participant(const Room& room, const RemoteParticipant& participant);
// The room's handlers on the local participant's slots.
void install_local_handlers(const LocalParticipant& local, std::shared_ptr<RoomListeners> listeners,
                            std::shared_ptr<const RoomServices> services);

// --- the room task (room_task.cpp) -------------------------------------------------------------

// Starts the room task on the room's executor.
rt::JoinHandle<void> start_room_task(const Room& room, rt::QueueReceiver<rtc_engine::EngineEvent> events,
                                     rt::WatchReceiver<bool> close_signal);
// Aborted: the room's events stop being handled; only the room's close ends it soundly.
boost::asio::awaitable<void> room_task(Room room, rt::QueueReceiver<rtc_engine::EngineEvent> events,
                                       rt::WatchReceiver<bool> close_signal);
boost::asio::awaitable<void> handle_engine_event(Room room, rtc_engine::EngineEvent event);

// --- participant updates (participant_updates.cpp) ----------------------------------------

void handle_participant_update(const Room& room, const std::vector<rarizur::ParticipantInfo>& updates);
void handle_participant_reconcile(const Room& room, const std::set<rtc_engine::ParticipantIdentity>& seen);
boost::asio::awaitable<void> handle_room_moved(Room room, rarizur::RoomMovedResponse moved);
boost::asio::awaitable<void> handle_media_track(Room room, rtc_engine::event::MediaTrack track);

// --- remote track subscription (subscription.cpp) ----------------------------------------

boost::asio::awaitable<void> add_subscribed_media_track(RemoteParticipant participant, std::string sid,
                                                        media::MediaStreamTrack track, RtpTransceiver transceiver,
                                                        std::shared_ptr<rt::Clock> clock);

// --- room state updates (room_state.cpp) ---------------------------------------------------

void handle_room_update(const Room& room, const rarizur::Room& update);
void handle_speakers_changed(const Room& room, const std::vector<rarizur::SpeakerInfo>& speakers);
void handle_connection_quality(const Room& room, const std::vector<rarizur::ConnectionQualityInfo>& updates);
void handle_refresh_token(const Room& room, const std::string& url, const std::string& token);
void handle_transcription(const Room& room, rtc_engine::event::Transcription transcription);
void handle_sip_dtmf(const Room& room, rtc_engine::event::SipDTMF dtmf);
void handle_data(const Room& room, rtc_engine::event::Data data);
void handle_chat_message(const Room& room, rtc_engine::event::ChatMessage chat);
void handle_data_stream(const Room& room, DataStreamInput packet);
void handle_local_track_subscribed(const Room& room, const std::string& track_sid);
void handle_server_mute(const Room& room, const std::string& sid, bool muted);
void handle_subscribed_quality_update(const Room& room, const rarizur::SubscribedQualityUpdate& update);
void handle_refresh_publishing_layers(const Room& room);
void handle_low_threshold_changed(const Room& room, rtc_engine::DataPacketKind kind, std::uint64_t threshold);
ConnectionQuality connection_quality_from_code(int code);

// --- connection state (connection_state.cpp) -------------------------------------------------

// Sets the state and sends ConnectionStateChanged and the event that goes with it, unless
// the state is that already or the room is closed.
void set_connection_state(const Room& room, ConnectionState state);
void handle_resuming(const Room& room, rtc_engine::AckSender ack);
void handle_signal_resumed(const Room& room, rtc_engine::AckSender ack);
void handle_resumed(const Room& room, rtc_engine::AckSender ack);
void handle_restarting(const Room& room, rtc_engine::AckSender ack);
void handle_signal_restarted(const Room& room, const rarizur::JoinResponse& join, rtc_engine::AckSender ack);
void handle_restarted(const Room& room, rtc_engine::AckSender ack);
void handle_disconnected(const Room& room, rtc_engine::DisconnectReason reason);

// --- closing (room_close.cpp) ----------------------------------------------------------------

// Aborted: as room_close.
boost::asio::awaitable<std::expected<void, RoomError>> close_room(Room room, rtc_engine::DisconnectReason reason);

}  // namespace vokari::room::detail
