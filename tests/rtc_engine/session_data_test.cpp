// Data between two sessions joined to one room of the Go test media server: what one
// participant's channel carries reaches the other session as its events, through the
// session's own incoming-data path.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <future>
#include <thread>

#include "rtc_engine/session.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::vokari::testkit::random_hex;

class SessionData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void TearDown() override {
    for (auto& c : open_) {
      auto s = c.session->shared();
      s->closed.store(true);
      if (auto tasks = c.session->take_tasks()) {
        tasks->close_sender.send(true);
        for (auto& h : tasks->handles) EXPECT_TRUE(block(h.join()).has_value());
      }
      block(s->signal_client->close());
      s->publisher->close();
      if (s->subscriber) s->subscriber->close();
    }
    open_.clear();
    pool_.stop();
    pool_.join();
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    auto f = asio::co_spawn(pool_, std::move(a), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result within 60 s");
    return f.get();
  }

  // Joins `room` as `identity` with one peer connection per direction.
  SessionConnection& join(const std::string& identity) {
    EngineOptions o;
    o.rtc_configuration = media::testkit::host_only_config();
    SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    auto c = block(session_connect(server.url(), server.mint(room, identity), std::move(o), nullptr, std::move(env)));
    if (!c) throw std::runtime_error("connect failed: " + c.error().debug_string());
    open_.push_back(std::move(*c));
    return open_.back();
  }

  static Bytes reliable_user_packet(std::uint32_t sequence, const std::string& payload) {
    pb::DataPacket packet;
    packet.set_sequence(sequence);
    packet.mutable_user()->set_payload(payload);
    const std::string bytes = packet.SerializeAsString();
    return Bytes(bytes.begin(), bytes.end());
  }

  asio::thread_pool pool_{4};
  testkit::MediaServerProcess server;
  std::string room = "sala-" + random_hex(8);

 private:
  std::deque<SessionConnection> open_;
};

// The server passes every packet on; the receiving session drops a reliable packet whose
// number it has already seen from that sender, and names the sender as the server does.
TEST_F(SessionData, AReliableDuplicateFromAnotherParticipantIsDropped) {
  const std::string ana_identity = random_hex(64);
  SessionConnection& ana = join(ana_identity);
  SessionConnection& beto = join(random_hex(64));
  auto a = ana.session->shared();
  auto b = beto.session->shared();
  ASSERT_TRUE(block(ensure_publisher_connected(a, a->reliable_channel)).has_value());
  ASSERT_TRUE(block(wait_pc_connection(b, 0s, std::nullopt)).has_value());

  for (auto [sequence, payload] : {std::pair{1u, "uno"}, std::pair{1u, "uno otra vez"}, std::pair{2u, "dos"}})
    ASSERT_TRUE(a->reliable_channel.send(reliable_user_packet(sequence, payload), true).has_value());

  // The channel is ordered: once "dos" arrived, the duplicate before it was handled.
  std::vector<event::Data> data;
  std::vector<std::string> payloads;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && (payloads.empty() || payloads.back() != "dos")) {
    while (auto item = beto.events.try_take()) {
      if (!*item) break;
      if (auto* d = std::get_if<event::Data>(&**item)) {
        payloads.emplace_back(d->payload.begin(), d->payload.end());
        data.push_back(std::move(*d));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"uno", "dos"}));
  for (const auto& d : data) {
    EXPECT_EQ(d.kind, DataPacketKind::Reliable);
    ASSERT_TRUE(d.participant_identity.has_value());
    EXPECT_EQ(d.participant_identity->value, ana_identity);
    ASSERT_TRUE(d.participant_sid.has_value());
    EXPECT_EQ(d.participant_sid->value, a->local_sid);
  }
}

}  // namespace
}  // namespace vokari::rtc_engine
