#include "src/engine/media_tasks.h"

#include "media/e2ee/frame_cryptor.h"
#include "media/e2ee/key_ring.h"
#include "media/video/colour.h"
#include "media/video/video_stream.h"
#include "room/data.h"
#include "room/default_services.h"
#include "room/e2ee/e2ee_manager.h"
#include "room/error.h"
#include "room/publish.h"
#include "rtc_engine/session.h"
#include "utils/async/wait.h"
#include "utils/log.h"

namespace vokari::engine {

namespace asio = boost::asio;

room::RoomOptions media_room_options(const proto::Key32& media_key) {
  room::RoomOptions options = room::room_options_default();
  options.dynacast = true;
  // The others' tracks come in the server's offers on a connection of their own, answered
  // at once. On one shared connection each new track waits for a debounced offer of ours
  // (150 ms, more when publishing is under way), which a newcomer waits through before
  // hearing anyone.
  options.single_pc_mode = false;
  // What a full restart carries over waits, like the kept messages, for the others to be
  // back (the call engine releases it).
  options.hold_carried_data = true;
  auto provider = media::key_provider_with_shared_key(media::default_key_provider_options(),
                                                      proto::ByteView(media_key.data(), media_key.size()));
  options.e2ee = room::E2eeOptions{.key_provider = std::move(provider), .encryption_type = 1};
  return options;
}

std::string scrub_join_error(std::string_view text, std::string_view token) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An address keeps its scheme, host and path; its query goes.
    const std::size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::size_t word = scheme;
    while (word > i && !std::isspace(static_cast<unsigned char>(text[word - 1]))) --word;
    std::size_t end = scheme;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(i, word - i));
    const std::string_view address = text.substr(word, end - word);
    const std::size_t query = address.find_first_of("?#");
    out.append(address.substr(0, query));
    i = end;
  }
  if (!token.empty()) {
    for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at)) {
      out.replace(at, token.size(), "<token>");
      at += 7;
    }
  }
  return out;
}

namespace {

using rtc_engine::SignalError;

MediaJoinFailure signal_failure(const SignalError& e) {
  switch (e.kind) {
    case SignalError::Kind::Connect:
    case SignalError::Kind::Timeout:
    case SignalError::Kind::Closed: return MediaJoinFailure::Unreachable;
    case SignalError::Kind::Refused:
      if (e.token_refused()) return MediaJoinFailure::TokenRefused;
      if (e.client_error_status()) return MediaJoinFailure::RoomRefused;
      return MediaJoinFailure::ServerFault;
    case SignalError::Kind::Leave:
      // A server that asks to be joined again is going away for a moment.
      return e.leave && e.leave->can_reconnect ? MediaJoinFailure::Unreachable : MediaJoinFailure::RoomRefused;
    case SignalError::Kind::Protocol: return MediaJoinFailure::ServerFault;
  }
  return MediaJoinFailure::ServerFault;
}

struct FailureOf {
  MediaJoinFailure operator()(const room::RoomError::Engine& e) const {
    if (const auto* signal = e.error.signal()) return signal_failure(*signal);
    if (std::holds_alternative<rtc_engine::EngineError::Connection>(e.error.value()))
      return MediaJoinFailure::Unreachable;
    return MediaJoinFailure::Internal;
  }
  MediaJoinFailure operator()(const room::RoomError::Request&) const { return MediaJoinFailure::RoomRefused; }
  // The room was closed under the join: as a lost connection.
  MediaJoinFailure operator()(const room::RoomError::AlreadyClosed&) const { return MediaJoinFailure::Unreachable; }
  MediaJoinFailure operator()(const auto&) const { return MediaJoinFailure::Internal; }
};

}  // namespace

MediaJoinError media_join_error(const room::RoomError& error, std::string_view token) {
  return MediaJoinError{.kind = std::visit(FailureOf{}, error.value),
                        .detail = scrub_join_error(room::to_string(error), token)};
}

// The coroutine frame's own new and delete match (see README: GCC 12 and coroutines).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<ConnectedMediaRoom, MediaJoinError>> connect_media_room(proto::Key32 media_key,
                                                                                      std::string address,
                                                                                      std::string token,
                                                                                      MediaJoinSetup setup) {
  room::RoomOptions options = media_room_options(media_key);
  proto::zeroize_key(media_key);
  rtc_engine::SessionEnvironment environment;
  if (setup) setup(options, environment);
  // One manager for the connector and the services, kept here to switch encryption on.
  const auto chosen = room::choose_e2ee(options);
  auto made = room::e2ee_manager_new(chosen.options, chosen.data_encryption);
  room::DefaultServiceParts parts;
  parts.e2ee = made.manager;
  parts.e2ee_states = made.state_cell;
  room::RoomDeps deps = room::engine_room_deps(options, std::move(environment), std::move(parts));

  auto joined = co_await room::room_connect(address, token, std::move(options), std::move(deps));
  if (!joined) co_return std::unexpected(media_join_error(joined.error(), token));
  if (made.manager) room::e2ee_set_enabled(*made.manager, true);
  co_return ConnectedMediaRoom{std::make_shared<MediaRoomHandle>(std::move(joined->first)),
                               std::make_shared<MediaRoomEvents>(MediaRoomEvents{std::move(joined->second)})};
}
#pragma GCC diagnostic pop

asio::awaitable<void> join_media_room(proto::Key32 media_key, std::string address, std::string token,
                                      rt::QueueSender<CallEvent> events, std::uint64_t attempt, MediaJoinSetup setup) {
  auto joined = co_await connect_media_room(media_key, std::move(address), std::move(token), std::move(setup));
  proto::zeroize_key(media_key);
  if (!joined) {
    events.send(MediaRoomFailed{.error = std::move(joined.error()), .attempt = attempt});
    co_return;
  }
  // With the engine gone the event, and with it the room, is dropped.
  events.send(
      MediaRoomConnected{.room = std::move(joined->room), .events = std::move(joined->events), .attempt = attempt});
}

void forward_room_events(const MediaRoomHandle& room, MediaRoomEvents room_events, rt::QueueSender<CallEvent> events,
                         std::uint64_t attempt) {
  room.room->listeners->replace_listener(
      std::move(room_events.receiver), [events = std::move(events), attempt](const room::RoomEvent& event) {
        auto value = std::make_shared<MediaRoomEventValue>(MediaRoomEventValue{event});
        MediaRoomEvent forwarded{.event = std::move(value), .attempt = attempt};
        // A received data packet is all the room's task does with it: the engine takes it
        // on the same thread.
        if (std::holds_alternative<room::event::DataReceived>(event)) return events.send_here(std::move(forwarded));
        return events.send(std::move(forwarded));
      });
}

namespace {

room::UserDataPacket user_packet(DataPacketRequest request) {
  room::UserDataPacket packet;
  packet.payload = std::move(request.payload);
  packet.destination_identities = std::move(request.destinations);
  packet.topic = std::move(request.topic);
  packet.reliable = request.reliable;
  return packet;
}

}  // namespace

asio::awaitable<void> data_send_task(rt::QueueReceiver<DataPacketRequest> requests,
                                     std::shared_ptr<MediaDataPublisher> publisher, rt::QueueSender<CallEvent> events,
                                     std::uint64_t attempt) {
  constexpr int kTries = 3;
  std::vector<DataPacketRequest> unsent;
  for (;;) {
    auto next = co_await requests.recv();
    if (!next) break;
    DataPacketRequest request = std::move(*next);
    // Once one request waits for the next room, everything after it does too.
    if (!unsent.empty()) {
      unsent.push_back(std::move(request));
      continue;
    }
    room::RoomError error = room::RoomError::internal("the room is gone");
    bool sent = false;
    for (int i = 0; i < kTries && !sent && !publisher->gone(); ++i) {
      DataPacketRequest copy = request;
      auto published = co_await publisher->publish_data(std::move(copy));
      if (published) {
        sent = true;
      } else {
        error = std::move(published.error());
      }
    }
    if (sent) continue;
    if (publisher->gone() || requests.senders_gone()) {
      unsent.push_back(std::move(request));
    } else if (request.chat_line != 0) {
      events.send(ChatLineRefused{.chat_line = request.chat_line, .error = room::to_string(error)});
    }
  }
  events.send(DataSendEnded{.attempt = attempt, .unsent = std::move(unsent)});
}

asio::awaitable<std::expected<void, room::RoomError>> RoomDataPublisher::publish_data(DataPacketRequest request) {
  // Named, not a temporary of the co_await's full expression (see README: GCC 12 and coroutines).
  room::UserDataPacket packet = user_packet(std::move(request));
  auto sent = co_await room::publish_data(room_->room.local_participant(), std::move(packet));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, room::RoomError>{};
}

bool RoomDataPublisher::gone() const { return room_->room.state() == room::ConnectionState::Disconnected; }

std::uint64_t RoomDataPublisher::reliable_unsent() const {
  return room::reliable_data_unsent(room_->room.local_participant());
}

namespace {

// Hands the task's copy of `room` to `library` when the task's frame goes, however the task
// ends (its last wait may be aborted): the copy may be the room's last one.
class LetGoOfRoom {
 public:
  LetGoOfRoom(LibraryCalls library, std::shared_ptr<MediaRoomHandle>& room)
      : library_(std::move(library)), room_(room) {}
  LetGoOfRoom(const LetGoOfRoom&) = delete;
  LetGoOfRoom& operator=(const LetGoOfRoom&) = delete;
  ~LetGoOfRoom() {
    if (room_) library_.release(std::move(room_));
  }

 private:
  LibraryCalls library_;
  // A parameter of the task's coroutine: its frame destroys it after this.
  std::shared_ptr<MediaRoomHandle>& room_;
};

}  // namespace

asio::awaitable<void> publish_task(room::TrackPublishOptions options, rt::OneshotReceiver<room::LocalTrack> made,
                                   LibraryCalls library, std::shared_ptr<MediaRoomHandle> room,
                                   rt::QueueSender<CallEvent> events, std::uint64_t attempt, LocalSource source,
                                   std::uint64_t request) {
  const LetGoOfRoom let_go(library, room);
  std::optional<room::LocalTrack> track = co_await made.recv();
  if (!track) co_return;  // the library went away before making it
  if (room->let_go.load(std::memory_order_acquire)) {
    library.release(std::move(*track));
    co_return;
  }
  auto published = co_await room::publish_track(room->room.local_participant(), *track, std::move(options),
                                                std::nullopt, *room->room->clock);
  // The room holds the published track; this copy may be the last one of a refused track.
  library.release(std::move(*track));
  if (!published) {
    events.send(PublishFailed{
        .error = room::to_string(published.error()), .attempt = attempt, .source = source, .request = request});
    co_return;
  }
  events.send(PublishDone{.track_sid = published->sid(), .attempt = attempt, .source = source, .request = request});
}

asio::awaitable<void> unpublish_task(std::shared_ptr<MediaRoomHandle> room, std::string sid, LibraryCalls library) {
  const LetGoOfRoom let_go(std::move(library), room);
  (void)room::unpublish_track(room->room.local_participant(), sid);
  co_return;
}

namespace {

// A received frame behind the window's picture interface: its 4:2:0 form is made on the
// first look at its layout and kept for its pixels.
class ReceivedPicture final : public ScreenPicture {
 public:
  explicit ReceivedPicture(media::VideoFrame frame) : frame_(std::move(frame)) {}
  std::uint32_t width() const override { return frame_.buffer->width(); }
  std::uint32_t height() const override { return frame_.buffer->height(); }
  PictureLayout layout() override {
    const media::I420Buffer& i420 = planar();
    const media::I420Strides strides = i420.strides();
    return {i420.width(), i420.height(), strides.y, strides.u, strides.v};
  }
  void write_rgba(std::span<std::uint8_t> rgba, std::uint32_t row_bytes) override {
    const media::I420Buffer& i420 = planar();
    const media::I420Strides strides = i420.strides();
    const media::I420Planes planes = i420.planes();
    // Planes shorter than their stride and height stop the program here: our media layer
    // handed over a broken buffer.
    media::i420_to_abgr(planes.y, strides.y, planes.u, strides.u, planes.v, strides.v, rgba, row_bytes,
                        static_cast<std::int32_t>(i420.width()), static_cast<std::int32_t>(i420.height()));
  }

 private:
  const media::I420Buffer& planar() {
    if (!i420_) i420_.emplace(frame_.buffer->to_i420());
    return *i420_;
  }
  media::VideoFrame frame_;
  std::optional<media::I420Buffer> i420_;
};

}  // namespace

std::unique_ptr<ScreenPicture> screen_picture_of(media::VideoFrame frame) {
  if (!frame.buffer) return nullptr;
  return std::make_unique<ReceivedPicture>(std::move(frame));
}

asio::awaitable<void> screen_video_task(room::RemoteVideoTrack track, std::shared_ptr<ScreenFrameSlot> slot,
                                        std::shared_ptr<std::atomic<std::uint32_t>> counter,
                                        std::function<void()> repaint) {
  media::NativeVideoStream stream(track.rtc_track(), 1);
  for (;;) {
    auto frame = co_await stream.next();
    if (!frame) break;
    counter->fetch_add(1, std::memory_order_relaxed);
    {
      std::unique_ptr<ScreenPicture> replaced = screen_picture_of(std::move(*frame));
      std::lock_guard lock(slot->mutex);
      replaced = std::exchange(slot->frame, std::move(replaced));
    }
    if (repaint) repaint();
  }
  stream.close();
}

asio::awaitable<void> close_room_task(std::shared_ptr<MediaRoomHandle> room, LibraryCalls library) {
  const LetGoOfRoom let_go(std::move(library), room);
  (void)co_await room::room_close(room->room);
}

namespace {

// Looks every 10 ms until `done` holds or `deadline` has passed; whether it holds.
asio::awaitable<bool> look_until(rt::Clock& clock, rt::Sleep& deadline, std::function<bool()> done) {
  while (!done()) {
    rt::Sleep look(clock, std::chrono::milliseconds(10));
    if ((co_await rt::select(look, deadline)).index() == 1) co_return done();
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> close_room_after_data(std::shared_ptr<MediaRoomHandle> room, rt::JoinHandle<void> data_send,
                                            rt::Duration limit, LibraryCalls library) {
  // Declared first, so gone last: the copies below go while this one still holds the room.
  const LetGoOfRoom let_go(std::move(library), room);
  rt::Clock& clock = *room->room->clock;
  const rt::MonoTime start = clock.now();
  rt::Sleep deadline(clock, limit);
  const auto participant = room->room.local_participant();
  bool in_time = true;
  if (data_send) in_time = (co_await rt::select(data_send, deadline)).index() == 0;
  if (in_time) {
    std::function<bool()> sent = [&] { return room::reliable_data_unsent(participant) == 0; };
    in_time = co_await look_until(clock, deadline, std::move(sent));
  }
  log::logger("motor").info("la sala se cierra tras {} ms{}",
                            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(),
                            in_time ? "" : ", sin que salieran todos los datos");
  (void)co_await room::room_close(room->room);
}

}  // namespace vokari::engine
