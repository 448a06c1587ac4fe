#pragma once
// A session for engine tests that never connects: a real publisher connection of the media
// library (host candidates only), the given executor and clock, and the requests the
// session would send recorded by `record` instead. `tasks` stand in for its task loops.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "rtc_engine/engine.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine::testkit {

inline std::shared_ptr<RtcSession> recording_session(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<rt::Clock> clock,
                                                     std::function<void(pb::SignalRequest)> record,
                                                     std::vector<rt::JoinHandle<void>> tasks_held = {}) {
  auto runtime = media::media_runtime_instance();
  auto pc = runtime->factory().create_peer_connection(media::testkit::host_only_config());
  EXPECT_TRUE(pc.has_value());
  if (!pc) return nullptr;
  auto shared = std::make_shared<SessionShared>();
  shared->executor = std::move(executor);
  shared->clock = clock;
  shared->runtime = runtime;
  shared->publisher = PeerTransport::create(std::move(*pc), TransportTarget::Publisher, false, clock);
  shared->request_recorder = std::move(record);
  auto [close_tx, close_rx] = rt::make_watch(false);
  shared->close_signal = close_rx;
  SessionTasks tasks;
  tasks.close_sender = std::move(close_tx);
  tasks.handles = std::move(tasks_held);
  return std::make_shared<RtcSession>(shared, std::move(tasks));
}

}  // namespace vokari::rtc_engine::testkit
