#pragma once
// Two headless engines in one call, in this process: the first opens a room on the test
// signalling server, the second follows its link and is admitted, and both join the Go test
// media server on loopback. The fixture keeps the servers, the clock and the pool; these
// helpers start, join and end the engines.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::testkit {

// One engine of the pair, its record, its command queue and its loop.
struct PairedEngine {
  SharedCallHandle shared;
  std::shared_ptr<SharedShareArea> area = std::make_shared<SharedShareArea>();
  std::unique_ptr<CallEngine> engine;
  rt::QueueSender<CallCommand> commands;
  rt::JoinHandle<void> loop;
  PersonKey key{};

  SharedCallState state() const { return *shared->lock(); }
  void send(CallCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }
};

// Starts `p`'s engine with `media` on the fixture's servers, clock and pool; `adjust` sets
// any further input.
inline void start_paired_engine(PairedEngine& p, std::uint8_t seed, EngineMedia media, const test::ServerSetup& setup,
                                MediaServerProcess& media_server, rt::Clock& clock, boost::asio::thread_pool& pool,
                                const std::function<void(EngineInputs&)>& adjust = {}) {
  using namespace std::chrono_literals;
  const proto::Identity id = test_identity(seed);
  p.key = id.public_key();
  p.shared = std::make_shared<SharedCall>(SharedCallState::initial(p.key));
  EngineInputs in = testkit::test_engine_inputs(id, setup.address, p.shared, setup.tls, std::move(media));
  in.shared_monitor = p.area;
  if (adjust) adjust(in);
  p.engine = std::make_unique<CallEngine>(std::move(in), clock);
  p.engine->media_room.join_setup = [&media_server](room::RoomOptions& options, rtc_engine::SessionEnvironment& env) {
    options.rtc_configuration = media::testkit::host_only_config();
    env.signal.extra_ca_pem = {media_server.ca_pem()};
  };
  auto [tx, rx] = rt::make_queue<CallCommand>();
  p.commands = std::move(tx);
  p.loop = rt::spawn(pool.get_executor(), engine_loop(*p.engine, std::move(rx), LoopOptions{}), "motor");
}

// The row of `whom` in `at`'s record.
inline std::optional<ParticipantRow> paired_row(const PairedEngine& at, const PairedEngine& whom) {
  for (const auto& r : at.state().participants)
    if (r.key == whom.key) return r;
  return std::nullopt;
}

// Ana (`host`) opens a room, Beto (`guest`) knocks with its link and is admitted, and Ana is
// in the media room at Beto's.
inline void join_pair(PairedEngine& host, PairedEngine& guest) {
  using namespace std::chrono_literals;
  host.send(command::OpenRoom{.name = "Ana"});
  ASSERT_TRUE(eventually([&] { return host.state().phase == CallPhase::InCall; }));
  guest.send(command::JoinLink{.link = host.state().invite_link, .name = "Beto"});
  ASSERT_TRUE(eventually([&] { return !host.state().knocking.empty(); }));
  host.send(command::AdmitPerson{.person = guest.key});
  ASSERT_TRUE(eventually([&] { return guest.state().phase == CallPhase::InCall; }));
  ASSERT_TRUE(eventually([&] {
    const auto row = paired_row(guest, host);
    return row && row->in_media_room;
  }));
}

// Every started engine hangs up, its loop ends, and it goes.
inline void end_pair(std::initializer_list<PairedEngine*> people) {
  using namespace std::chrono_literals;
  for (auto* p : people) {
    if (p->engine) p->send(command::HangUp{});
  }
  for (auto* p : people) {
    if (p->engine) {
      EXPECT_TRUE(eventually([&] { return p->state().phase == CallPhase::Idle; }));
    }
  }
  for (auto* p : people) p->commands.reset();
  for (auto* p : people) {
    if (p->engine) {
      EXPECT_TRUE(eventually([&] { return p->loop.finished(); }));
    }
  }
  for (auto* p : people) p->engine.reset();
}

}  // namespace vokari::testkit
