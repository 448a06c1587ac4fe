// The room's engine seam over the real RTC engine.
#include "room/engine_adapter.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "room/e2ee/e2ee_manager.h"
#include "rtc_engine/session_ops.h"

// The frames of the tasks started here have matching new and delete (see README: GCC 12 and coroutines).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vokari::room {

namespace {

namespace asio = boost::asio;

// Connects the room's engine interfaces to rtc_engine. The connector joins a first session and
// wraps it in an attempt; starting that attempt builds the engine around the same session and
// returns an adapter with the receiving end of the event queue. From the adapter the room obtains
// session links, each bound to one session's shared record. The encryption manager given to the
// connector follows the same path, so the adapter can seal outgoing data packets while the
// session's decryptor opens incoming ones.
rtc_engine::DataPacketKind engine_kind(DataPacketKind kind) {
  // Lossy stays Lossy; every other value becomes Reliable.
  return kind == DataPacketKind::Lossy ? rtc_engine::DataPacketKind::Lossy : rtc_engine::DataPacketKind::Reliable;
}

// The first session of a room, joined; the room keeps it or gives it up.
class SessionAttempt : public EngineAttempt {
 public:
  // Options and environment are kept from the join until start(), which builds the engine from
  // them. The executor is the one connect() ran on.
  SessionAttempt(rtc_engine::SessionConnection connection, rtc_engine::EngineOptions options,
                 rtc_engine::SessionEnvironment env, std::shared_ptr<E2eeManager> e2ee, asio::any_io_executor executor)
      : connection_(std::move(connection)),
        options_(std::move(options)),
        env_(std::move(env)),
        e2ee_(std::move(e2ee)),
        executor_(std::move(executor)) {}

  const rarizur::JoinResponse& join_response() const override { return connection_.join; }

  asio::awaitable<std::expected<void, rtc_engine::EngineError>> wait_connected() override {
    const auto& shared = connection_.session->shared();
    auto waited = co_await rtc_engine::wait_pc_connection(shared, rt::Duration::zero(), std::nullopt);
    // The setup time is recorded only after a successful wait; a failure goes back to the caller
    // as it came.
    if (waited) co_await rtc_engine::record_connection_setup_time(*shared);
    co_return waited;
  }

  // Ends the session directly, because no engine exists before start(). Once started, the engine
  // holds this session too and is closed through EngineAdapter::close.
  asio::awaitable<void> close() override {
    co_await rtc_engine::session_close(connection_.session, rtc_engine::DisconnectReason::ClientInitiated);
  }

  // Call this at most once: it moves the session's event receiver out of connection_, so a second
  // engine task would have nothing to read.
  StartedEngine start() override {
    // Frames the server injects itself end in the join's trailer: the receiving cryptors
    // drop them instead of counting them as frames that failed to decrypt.
    if (e2ee_) {
      // A manager can exist without options; it then has no key provider and there is nowhere to
      // put the trailer.
      if (auto provider = e2ee_key_provider(*e2ee_)) {
        const std::string& trailer = connection_.join.sif_trailer();
        media::key_provider_set_sif_trailer(
            *provider, ByteView(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size()));
      }
    }
    auto [events_tx, events_rx] = rt::make_queue<rtc_engine::EngineEvent>();
    auto env = env_;
    // The engine takes over the clock of the session it is built around, so both measure time
    // alike. Only the local copy of the environment is changed.
    env.clock = connection_.session->shared()->clock;
    auto engine = std::make_shared<rtc_engine::RtcEngine>(options_, std::move(env), executor_, std::move(events_tx),
                                                          connection_.session);
    // The task may produce events before the room has its adapter; the queue made above holds them
    // until they are read.
    auto task = rtc_engine::start_engine_task(engine, std::move(connection_.events));
    engine->write_state([&](rtc_engine::EngineState& s) { s.engine_task = std::move(task); });
    // The engine handle is moved away here, so this must stay after the task has been stored in
    // the engine's state.
    return StartedEngine{std::make_shared<EngineAdapter>(std::move(engine), e2ee_), std::move(events_rx)};
  }

 private:
  rtc_engine::SessionConnection connection_;
  rtc_engine::EngineOptions options_;
  rtc_engine::SessionEnvironment env_;
  std::shared_ptr<E2eeManager> e2ee_;
  asio::any_io_executor executor_;
};

}  // namespace

// --- the session link -------------------------------------------------------------------

std::optional<rt::OneshotReceiver<rarizur::TrackInfo>> EngineSessionLink::add_pending_publication(
    const std::string& cid) {
  // The lookup, the removal of a stale entry and the insertion share one `with` call, so they act
  // on the map as a single step.
  return session_->pending_publications.with(
      [&](auto& pending) -> std::optional<rt::OneshotReceiver<rarizur::TrackInfo>> {
        if (auto at = pending.find(cid); at != pending.end()) {
          // An entry whose waiter went away (its publish was aborted) holds nobody up.
          if (at->second.receiver_alive()) return std::nullopt;
          // The stale entry has to go first: emplace does not replace an existing key, so the new
          // sender would be discarded and the returned receiver would have no counterpart.
          pending.erase(at);
        }
        auto [tx, rx] = rt::make_oneshot<rarizur::TrackInfo>();
        pending.emplace(cid, std::move(tx));
        // A structured binding is not moved implicitly on return, so the move is written out.
        return std::move(rx);
      });
}

void EngineSessionLink::remove_pending_publication(const std::string& cid) {
  // Erasing drops the sender, which is what makes a waiting receiver end empty. A cid without an
  // entry changes nothing.
  session_->pending_publications.with([&](auto& pending) { pending.erase(cid); });
}

void EngineSessionLink::send_request(rarizur::SignalRequest request) {
  rtc_engine::send_signal_request(*session_, std::move(request));
}

media::PeerConnection EngineSessionLink::publisher() { return session_->publisher->peer_connection(); }

std::optional<media::PeerConnection> EngineSessionLink::subscriber() {
  if (!session_->subscriber) return std::nullopt;
  return session_->subscriber->peer_connection();
}

bool EngineSessionLink::single_pc_mode() { return session_->single_pc_mode; }

asio::awaitable<void> EngineSessionLink::set_publisher_bitrate(std::optional<std::uint64_t> target_bps,
                                                               bool screen_share) {
  // The lambda refers to the parameters by reference; they live in this coroutine's frame, which
  // lasts until the await is done.
  co_await session_->publisher->with_state([&](rtc_engine::TransportState& t) {
    t.target_bps = target_bps;
    t.screen_share = screen_share;
  });
}

std::expected<void, media::RtcError> EngineSessionLink::remove_track(const media::RtpSender& sender) {
  return rtc_engine::session_remove_track(*session_, sender);
}

void EngineSessionLink::stop_transceiver(const media::RtpTransceiver& transceiver) {
  session_->publisher->stop_transceiver(transceiver);
}

std::optional<std::string> EngineSessionLink::track_id_for_mid(const std::string& mid) {
  return rtc_engine::track_id_for_mid(*session_, mid);
}

bool EngineSessionLink::negotiation_requested() { return session_->negotiation_requested.load(); }

std::uint64_t EngineSessionLink::reliable_data_unsent() { return session_->reliable_unsent(); }

std::optional<media::DataChannel> EngineSessionLink::data_channel(SessionTarget target, DataPacketKind kind) {
  const auto t = target == SessionTarget::Publisher ? rtc_engine::TransportTarget::Publisher
                                                    : rtc_engine::TransportTarget::Subscriber;
  return rtc_engine::session_data_channel(*session_, t, engine_kind(kind));
}

std::vector<std::pair<std::string, std::uint32_t>> EngineSessionLink::reliable_receive_states() {
  // Without an incoming side the answer is an empty list, the same as when no sender is in the
  // table.
  if (!session_->incoming) return {};
  return session_->incoming->reliable_receive_states();
}

// --- the engine link --------------------------------------------------------------------

std::shared_ptr<rtc_engine::SessionShared> EngineAdapter::session_as_is() const {
  // Copies the handle out of the engine's state and works on the copy. The result is null when
  // there is no session, so callers test it before use.
  auto session = engine_->read_state([](const rtc_engine::EngineState& s) { return s.session; });
  return session ? session->shared() : nullptr;
}

asio::awaitable<std::expected<void, EngineError>> EngineAdapter::send_request(rarizur::SignalRequest request) {
  auto sent = co_await rtc_engine::engine_send_request(*engine_, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> EngineAdapter::forward_request(rarizur::SignalRequest request) {
  // Nothing is handed over until the caller awaits this coroutine, since an asio awaitable starts
  // lazily; from then on it runs through without suspending.
  rtc_engine::engine_forward_request(*engine_, std::move(request));
  co_return;
}

void EngineAdapter::release_carried_data() { rtc_engine::engine_release_carried_data(*engine_); }

asio::awaitable<std::expected<void, EngineError>> EngineAdapter::publish_data(rarizur::DataPacket packet,
                                                                              DataPacketKind kind, bool sender_given) {
  // Stays empty when neither this link's manager nor the session's manager encrypts data.
  rtc_engine::DataEncryptor encrypt;
  if (e2ee_ && e2ee_data_encryption(*e2ee_)) {
    // The encryptor shares ownership of the manager, so the manager lives as long as the encryptor
    // does.
    encrypt = data_encryptor(e2ee_);
  } else if (auto session = session_as_is();
             session && session->e2ee_manager && e2ee_data_encryption(*session->e2ee_manager)) {
    // Packets are never sent in clear while the room encrypts data: a link made without
    // the room's manager cannot seal them, so it publishes nothing.
    co_return std::unexpected(EngineError::internal("data encryption is not available on this engine link"));
  }
  auto published = co_await rtc_engine::engine_publish_data(*engine_, std::move(packet), engine_kind(kind),
                                                            sender_given, std::move(encrypt));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, EngineError>{};
}

void EngineAdapter::start_task(std::string name, std::move_only_function<asio::awaitable<void>()> task) {
  // The wrapper owns the move-only task and is mutable because calling the task needs a non-const
  // object.
  rtc_engine::engine_spawn(
      engine_, [t = std::move(task)]() mutable { return t(); }, std::move(name));
}

asio::awaitable<std::expected<void, EngineError>> EngineAdapter::ensure_publisher_connected() {
  std::shared_ptr<rtc_engine::SessionShared> session;
  {
    // `current` carries the guard that holds reconnections back. The inner scope releases it
    // before the long wait below, and only the shared record is kept.
    auto current = co_await rtc_engine::engine_current_session(*engine_);
    if (!current) co_return std::unexpected(std::move(current.error()));
    session = current->session->shared();
  }
  // The wait is tied to the session taken above, even if a reconnection puts another one in its
  // place meanwhile.
  auto ready = co_await rtc_engine::ensure_publisher_connected(session, session->data_track_channel);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return std::expected<void, EngineError>{};
}

void EngineAdapter::queue_data_track_frame(std::vector<std::vector<std::uint8_t>> packets) {
  auto session = session_as_is();
  // Without a session or a data-track sender the frame is dropped silently.
  if (!session || !session->data_track_sender) return;
  // The slot keeps the newest frame; the one it pushed out is dropped.
  (void)session->data_track_sender->queue_frame(std::move(packets));
}

asio::awaitable<std::expected<CurrentSession, EngineError>> EngineAdapter::current_session() {
  auto current = co_await rtc_engine::engine_current_session(*engine_);
  if (!current) co_return std::unexpected(std::move(current.error()));
  CurrentSession out;
  // Each call makes a new link object, so two links to the same session differ as pointers;
  // compare what their session() returns instead.
  out.session = std::make_shared<EngineSessionLink>(current->session->shared());
  // The guard is moved behind a plain shared handle: the reconnection lock is released when the
  // last copy of `hold` goes.
  out.hold = std::make_shared<rt::RwLockGuard>(std::move(current->reconnect_guard));
  co_return out;
}

std::shared_ptr<SessionLink> EngineAdapter::session_now() {
  auto session = session_as_is();
  if (!session) return nullptr;
  // No guard is taken here, unlike in current_session(), so a reconnection may replace the session
  // while the link is in use.
  return std::make_shared<EngineSessionLink>(std::move(session));
}

asio::awaitable<void> EngineAdapter::publisher_negotiation() {
  co_await rtc_engine::engine_publisher_negotiation(engine_);
}

asio::awaitable<void> EngineAdapter::close(rtc_engine::DisconnectReason reason) {
  {
    // The engine reports Disconnected on every close; the room's link closes once, and not
    // at all after the engine closed itself.
    std::lock_guard l(close_mutex_);
    if (close_started_) co_return;
    // Set before the engine is awaited, so a second caller returns at once even while the first
    // close is still running. The mutex covers only this flag and is released before the co_await.
    close_started_ = true;
  }
  if (engine_->read_state([](const rtc_engine::EngineState& s) { return s.closed; })) co_return;
  co_await rtc_engine::engine_close(engine_, reason);
}

asio::awaitable<std::expected<std::string, EngineError>> EngineAdapter::server_url() {
  auto session = session_as_is();
  // A session without a signalling client gives the same error as no session.
  if (!session || !session->signal_client) co_return std::unexpected(EngineError::connection("no signalling session"));
  co_return session->signal_client->url();
}

asio::awaitable<std::expected<bool, EngineError>> EngineAdapter::single_pc_mode() {
  auto session = session_as_is();
  if (!session) co_return std::unexpected(EngineError::connection("no signalling session"));
  co_return session->single_pc_mode;
}

asio::awaitable<std::expected<std::optional<std::string>, EngineError>> EngineAdapter::track_id_for_mid(
    std::string mid) {
  auto session = session_as_is();
  if (!session) co_return std::unexpected(EngineError::connection("no signalling session"));
  // Two kinds of absence are kept apart: no session is an error, while a mid without a known track
  // id is a successful empty optional.
  co_return rtc_engine::track_id_for_mid(*session, mid);
}

// --- the connector ----------------------------------------------------------------------

rtc_engine::DataDecryptor data_decryptor(std::shared_ptr<E2eeManager> manager) {
  return [manager = std::move(manager)](std::string_view identity,
                                        const rarizur::EncryptedPacket& packet) -> std::optional<Bytes> {
    const auto& value = packet.encrypted_value();
    const auto& iv = packet.iv();
    // Filled by position: sealed value, iv, key index. The first two have the same type, so
    // swapping them would still compile.
    EncryptedPayload payload{Bytes(value.begin(), value.end()), Bytes(iv.begin(), iv.end()), packet.key_index()};
    return decrypt_data_packet(*manager, identity, payload);
  };
}

rtc_engine::DataEncryptor data_encryptor(std::shared_ptr<E2eeManager> manager) {
  return [manager = std::move(manager)](std::string_view identity,
                                        ByteView plaintext) -> std::expected<rarizur::EncryptedPacket, std::string> {
    // The key index is read for each packet, so a key change applies from the next one. With the
    // provider at index 2, sealing is asked for key 2, and the index it reports travels in the
    // packet for data_decryptor to use.
    auto sealed = encrypt_data_packet(*manager, identity, plaintext, e2ee_current_key_index(*manager));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    rarizur::EncryptedPacket packet;
    // The stored type is cast by number, so its values must match the protocol's enum. Without
    // options sealing has already failed, so the fallback 0 is not written.
    packet.set_encryption_type(static_cast<rarizur::Encryption::Type>(e2ee_encryption_type(*manager)));
    packet.set_iv(std::string(sealed->iv.begin(), sealed->iv.end()));
    packet.set_key_index(sealed->key_index);
    packet.set_encrypted_value(std::string(sealed->data.begin(), sealed->data.end()));
    return packet;
  };
}

asio::awaitable<std::expected<std::unique_ptr<EngineAttempt>, rtc_engine::EngineError>> EngineSessionConnector::connect(
    std::string address, std::string token, EngineOptions options) {
  using Result = std::expected<std::unique_ptr<EngineAttempt>, rtc_engine::EngineError>;
  const auto executor = co_await asio::this_coro::executor;
  auto env = env_;
  // The decryptor goes into this attempt's copy of the environment, and whether it is needed is
  // decided anew on each connect.
  if (e2ee_manager_ && e2ee_data_encryption(*e2ee_manager_)) env.data_decryptor = data_decryptor(e2ee_manager_);
  // Options and environment are passed without a move because the attempt below still needs them.
  auto made = co_await rtc_engine::session_connect(std::move(address), std::move(token), options, e2ee_manager_, env);
  if (!made) co_return Result(std::unexpected(std::move(made.error())));
  co_return Result(
      std::make_unique<SessionAttempt>(std::move(*made), std::move(options), std::move(env), e2ee_manager_, executor));
}

}  // namespace vokari::room
