// A peer connection that loses its path: the test media server is reached through UDP
// relays on loopback that the test cuts. The engine closes the session for the failed
// transport, resumes with an ICE restart (whose candidates get fresh relays), and the
// data sent meanwhile reaches the other participant once, in order. Real time: the media
// library takes its own time to call a silent path failed.
#include "tests/rtc_engine/engine_pair_fixture.h"

#include "tests/support/log_capture.h"

namespace vokari::rtc_engine::testkit {
namespace {

using ::vokari::testkit::random_hex;
using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// When the connection of `target` first reported Disconnected and Failed after the cut.
struct StateTimes {
  std::optional<Clock::time_point> disconnected, failed;
};

class IceCut : public EnginePairFixture {
 protected:
  // Watches the transport of `target` until `done` holds (or 90 s pass), noting when it
  // went Disconnected and Failed.
  StateTimes watch(const Peer& p, TransportTarget target, const std::function<bool()>& done) {
    StateTimes t;
    const auto session = p.engine->read_state([](const EngineState& s) { return s.session; })->shared();
    const PeerTransport* transport =
        target == TransportTarget::Publisher ? session->publisher.get() : session->subscriber.get();
    for (const auto end = Clock::now() + 90s; Clock::now() < end && !done();) {
      const auto state = transport->peer_connection().connection_state();
      if (state == media::PeerConnectionState::Disconnected && !t.disconnected) t.disconnected = Clock::now();
      if (state == media::PeerConnectionState::Failed && !t.failed) t.failed = Clock::now();
      std::this_thread::sleep_for(10ms);
    }
    return t;
  }

  std::string me = random_hex(64);
  std::string other = random_hex(64);
};

TEST_F(IceCut, ACutPublisherPathClosesWithPublisherFailedAndTheResumeCarriesTheDataOnInOrder) {
  ASSERT_TRUE(server.ok());
  server.post("/ice_relay", {{"identity", me}, {"enabled", true}});
  Peer& a = join(me);
  Peer& b = join(other);
  ASSERT_TRUE(a.engine && b.engine);
  ASSERT_TRUE(publish_now(a, user("antes"), DataPacketKind::Reliable).has_value());
  ASSERT_TRUE(eventually([&] { return payloads(b, a, DataPacketKind::Reliable).size() == 1; }));

  ::vokari::testkit::LogCapture log("rtc.session");
  const auto cut = Clock::now();
  ASSERT_EQ(server.post("/cut_ice", {{"identity", me}}).value("status", 200), 200);
  // Published one after another while the path is gone: they follow the resume.
  auto during = asio::co_spawn(
      pool_,
      [&]() -> asio::awaitable<PublishResult> {
        for (const char* text : {"durante-1", "durante-2", "durante-3"}) {
          auto r = co_await engine_publish_data(*a.engine, user(text), DataPacketKind::Reliable, false);
          if (!r) co_return r;
        }
        co_return PublishResult{};
      },
      asio::use_future);
  const StateTimes times = watch(a, TransportTarget::Publisher, [&] { return a.events->saw("Resumed"); });
  ASSERT_TRUE(a.events->saw("Resumed")) << ::testing::PrintToString(a.events->names());
  const auto resumed = *a.events->first("Resumed");
  std::cout << "ICE cut: Disconnected after "
            << (times.disconnected ? std::to_string(ms_between(cut, *times.disconnected)) + " ms" : "-")
            << ", Failed after " << (times.failed ? std::to_string(ms_between(cut, *times.failed)) + " ms" : "-")
            << ", Resumed after " << ms_between(cut, resumed) << " ms\n";

  const auto reconnection = [&] {
    std::vector<std::string> out;
    for (const auto& n : a.events->names())
      if (n == "Resuming" || n == "SignalResumed" || n == "ParticipantReconcile" || n == "Resumed" ||
          n == "Restarting" || n == "Disconnected")
        out.push_back(n);
    return out;
  }();
  EXPECT_EQ(reconnection, (std::vector<std::string>{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed"}));
  EXPECT_TRUE(times.failed.has_value());
  EXPECT_EQ(log.count("Publisher pc state failed"), 1);
  auto resumes = records_of(me, "resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_NE(resumes[0].value("query", "").find("reconnect_reason=2"), std::string::npos) << resumes[0].dump();
  EXPECT_EQ(records_of(me, "join").size(), 1u);

  ASSERT_EQ(during.wait_for(20s), std::future_status::ready);
  auto published = during.get();
  EXPECT_TRUE(published.has_value()) << published.error().to_string();
  ASSERT_TRUE(publish_now(a, user("despues"), DataPacketKind::Reliable).has_value());
  ASSERT_TRUE(eventually([&] { return payloads(b, a, DataPacketKind::Reliable).size() >= 5; }));
  EXPECT_EQ(payloads(b, a, DataPacketKind::Reliable),
            (std::vector<std::string>{"antes", "durante-1", "durante-2", "durante-3", "despues"}));
}

TEST_F(IceCut, ACutSubscriberPathClosesWithSubscriberFailedAndResumes) {
  ASSERT_TRUE(server.ok());
  server.post("/ice_relay", {{"identity", me}, {"enabled", true}});
  Peer& a = join(me, options(/*single_pc=*/false));
  ASSERT_TRUE(a.engine);
  ::vokari::testkit::LogCapture log("rtc.session");
  const auto cut = Clock::now();
  ASSERT_EQ(server.post("/cut_ice", {{"identity", me}, {"target", "subscriber"}}).value("status", 200), 200);
  const StateTimes times = watch(a, TransportTarget::Subscriber, [&] { return a.events->saw("Resumed"); });
  ASSERT_TRUE(a.events->saw("Resumed")) << ::testing::PrintToString(a.events->names());
  std::cout << "ICE cut (subscriber): Failed after "
            << (times.failed ? std::to_string(ms_between(cut, *times.failed)) + " ms" : "-") << ", Resumed after "
            << ms_between(cut, *a.events->first("Resumed")) << " ms\n";
  EXPECT_EQ(log.count("Subscriber pc state failed"), 1);
  EXPECT_EQ(log.count("Publisher pc state failed"), 0);
  auto resumes = records_of(me, "resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_NE(resumes[0].value("query", "").find("reconnect_reason=3"), std::string::npos) << resumes[0].dump();
  EXPECT_FALSE(a.events->saw("Restarting"));
}

}  // namespace
}  // namespace vokari::rtc_engine::testkit
