#pragma once
// The room's engine seam over the real RTC engine: the connector that makes the first
// session of a room, the engine link the room keeps, and the session link it is handed
// for publishing and the sync state.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "room/engine_connector.h"
#include "room/engine_link.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/session.h"
#include "utils/async/spawn.h"

namespace vokari::room {

struct E2eeManager;

// One session of the engine as the room sees it. Holds the session's shared record only,
// so a link the room kept past a reconnection never keeps the old session's tasks alive.
class EngineSessionLink : public SessionLink {
 public:
  explicit EngineSessionLink(std::shared_ptr<rtc_engine::SessionShared> session) : session_(std::move(session)) {}

  std::optional<rt::OneshotReceiver<rarizur::TrackInfo>> add_pending_publication(const std::string& cid) override;
  void remove_pending_publication(const std::string& cid) override;
  void send_request(rarizur::SignalRequest request) override;
  media::PeerConnection publisher() override;
  std::optional<media::PeerConnection> subscriber() override;
  bool single_pc_mode() override;
  boost::asio::awaitable<void> set_publisher_bitrate(std::optional<std::uint64_t> target_bps,
                                                     bool screen_share) override;
  std::expected<void, media::RtcError> remove_track(const media::RtpSender& sender) override;
  void stop_transceiver(const media::RtpTransceiver& transceiver) override;
  std::optional<std::string> track_id_for_mid(const std::string& mid) override;
  bool negotiation_requested() override;
  std::optional<media::DataChannel> data_channel(SessionTarget target, DataPacketKind kind) override;
  std::uint64_t reliable_data_unsent() override;
  std::vector<std::pair<std::string, std::uint32_t>> reliable_receive_states() override;

  const std::shared_ptr<rtc_engine::SessionShared>& session() const { return session_; }

 private:
  std::shared_ptr<rtc_engine::SessionShared> session_;
};

// Each awaitable keeps the abort contract of the EngineLink member it implements.
class EngineAdapter : public EngineLink {
 public:
  // `e2ee`: the room's encryption manager; while it encrypts data, every packet published
  // through this link has its encryptable value sealed with the manager's data-packet cryptor.
  explicit EngineAdapter(std::shared_ptr<rtc_engine::RtcEngine> engine, std::shared_ptr<E2eeManager> e2ee = nullptr)
      : engine_(std::move(engine)), e2ee_(std::move(e2ee)) {}

  boost::asio::awaitable<std::expected<void, EngineError>> send_request(rarizur::SignalRequest request) override;
  boost::asio::awaitable<void> forward_request(rarizur::SignalRequest request) override;
  boost::asio::awaitable<std::expected<void, EngineError>> publish_data(rarizur::DataPacket packet, DataPacketKind kind,
                                                                        bool sender_given) override;
  void release_carried_data() override;
  void start_task(std::string name, std::move_only_function<boost::asio::awaitable<void>()> task) override;
  boost::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected() override;
  void queue_data_track_frame(std::vector<std::vector<std::uint8_t>> packets) override;
  boost::asio::awaitable<std::expected<CurrentSession, EngineError>> current_session() override;
  std::shared_ptr<SessionLink> session_now() override;
  boost::asio::awaitable<void> publisher_negotiation() override;
  boost::asio::awaitable<void> close(rtc_engine::DisconnectReason reason) override;
  boost::asio::awaitable<std::expected<std::string, EngineError>> server_url() override;
  boost::asio::awaitable<std::expected<bool, EngineError>> single_pc_mode() override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, EngineError>> track_id_for_mid(
      std::string mid) override;

  const std::shared_ptr<rtc_engine::RtcEngine>& engine() const { return engine_; }

 private:
  // The session as it is now, without waiting for a reconnection.
  std::shared_ptr<rtc_engine::SessionShared> session_as_is() const;

  std::shared_ptr<rtc_engine::RtcEngine> engine_;
  const std::shared_ptr<E2eeManager> e2ee_;
  std::mutex close_mutex_;
  bool close_started_ = false;
};

// Opens received encrypted data packets with the manager's data-packet cryptor.
rtc_engine::DataDecryptor data_decryptor(std::shared_ptr<E2eeManager> manager);
// Seals a packet's encryptable value with the manager's data-packet cryptor under the key
// the key provider uses now, as an EncryptedPacket of the options' encryption type.
rtc_engine::DataEncryptor data_encryptor(std::shared_ptr<E2eeManager> manager);

// Connects first sessions against a media server. When the manager encrypts data, every
// session gets its data decryptor. `e2ee_manager` (none: no encryption)
// and `env` go to every session of the engines it starts.
class EngineSessionConnector : public EngineConnector {
 public:
  explicit EngineSessionConnector(std::shared_ptr<E2eeManager> e2ee_manager = nullptr,
                                  rtc_engine::SessionEnvironment env = {})
      : e2ee_manager_(std::move(e2ee_manager)), env_(std::move(env)) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<EngineAttempt>, rtc_engine::EngineError>> connect(
      std::string address, std::string token, EngineOptions options) override;

 private:
  std::shared_ptr<E2eeManager> e2ee_manager_;
  rtc_engine::SessionEnvironment env_;
};

}  // namespace vokari::room
