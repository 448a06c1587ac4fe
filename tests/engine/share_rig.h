#pragma once
// The rig of the screen-share call tests: two headless engines (the sharer and the viewer)
// in this process, the test signalling server and the Go test media server on loopback,
// and a private Xvfb with openbox of kScreenW x kScreenH where colour bars and a moving
// block are painted. Each test wires the sharer and starts the call itself.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "media/factory/runtime.h"
#include "tests/engine/engine_pair.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/x_display.h"

namespace vokari::testkit {

inline constexpr std::uint32_t kScreenW = 640, kScreenH = 480;

template <class Base>
class ShareCallRig : public Base {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(media_server.ok());
    setup = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server.url(), media_server.secret());
    painter = std::make_unique<ScreenPainter>(display.name());
    ASSERT_TRUE(painter->ok());
  }

  void TearDown() override { end_pair({&sharer, &viewer}); }

  XDisplay display{true, std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
  MediaServerProcess media_server;
  std::unique_ptr<test::ServerSetup> setup;
  std::unique_ptr<ScreenPainter> painter;
  boost::asio::thread_pool pool{4};
  rt::SystemClock clock{pool.get_executor()};
  PairedEngine sharer, viewer;
};

}  // namespace vokari::testkit
