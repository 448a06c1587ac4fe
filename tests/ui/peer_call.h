#pragma once
// A real call with media for window tests: our signalling server and the test media
// server on loopback, a headless engine in this process as the other person (Ana: she
// opens the room, with the media she is given), and the client program's window (its own
// engine, sound through the rig's PulseAudio) joining her as "Beto" at once; Ana admits
// him and both are in the media room. Or the other way round: Beto opens the room and
// Ana knocks, for the test to answer in the window.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>

#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "testing/call_demo/headless_media.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "tests/support/display.h"

namespace vokari::testkit {

using namespace std::chrono_literals;

class PeerCall {
 public:
  // Everything up to Beto in the media room on `rig`'s display; `ok()` tells whether it
  // got there (a failure was reported to the test). `name` names the client's home folder
  // and the pictures left for a failure.
  // `injector` stands in for Ana's desktop behind her engine's control gate (none: nothing).
  // `opens`: who opens the room. With the client, Beto opens it and Ana knocks (`ok()` once
  // she waits for admission); answering her is the test's.
  enum class Opens { Ana, Client };
  PeerCall(vokari::testkit::DisplayRig& rig, engine::EngineMedia media, const std::string& name,
           std::shared_ptr<platform::InputInjector> injector = nullptr, Opens opens = Opens::Ana)
      : rig_(rig), name_(name), clock_(pool_.get_executor()) {
    start(std::move(media), std::move(injector), opens);
  }
  ~PeerCall() {
    if (client_ > 0) {
      kill(client_, SIGKILL);
      int status;
      waitpid(client_, &status, 0);
    }
    if (ana_) {
      (void)tx_.send(engine::command::HangUp{});
      vokari::testkit::eventually([&] { return state().phase == engine::CallPhase::Idle; }, 30s);
      tx_.reset();
      vokari::testkit::eventually([&] { return loop_->finished(); }, 30s);
      ana_.reset();
    }
    std::filesystem::remove_all(home_);
  }
  PeerCall(const PeerCall&) = delete;
  PeerCall& operator=(const PeerCall&) = delete;

  bool ok() const { return in_call_; }
  Window window() const { return window_; }
  pid_t client() const { return client_; }
  // The client's invitation when it opened the room.
  const std::string& link() const { return link_; }
  // The client's home folder.
  const std::filesystem::path& home() const { return home_; }
  testkit::SignalServer& signal_server() { return *setup_->server; }
  vokari::testkit::MediaServerProcess& media_server() { return media_server_; }
  const engine::PersonKey& beto() const { return beto_; }
  // Ana's record and her command queue.
  engine::SharedCallState state() { return *shared_->lock(); }
  rt::QueueSender<engine::CallCommand>& ana() { return tx_; }

  // The pixel at (x, y) points of the client's window.
  vokari::testkit::Pixel at(float x, float y) const {
    const auto b = rig_.box(window_);
    return rig_.pixel(b.x + static_cast<int>(x), b.y + static_cast<int>(y));
  }
  // Leaves a picture of the screen; its path.
  std::string picture(const char* what) const { return rig_.picture(name_ + "-" + what); }

 private:
  void start(engine::EngineMedia media, std::shared_ptr<platform::InputInjector> injector, Opens opens) {
    media::media_runtime_set_options(media::testkit::loopback_factory_options());
    ASSERT_TRUE(media_server_.ok());
    setup_ = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server_.url(), media_server_.secret());

    // Ana, in this process.
    const proto::Identity ana_id = vokari::testkit::test_identity(1);
    shared_ = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(ana_id.public_key()));
    engine::EngineInputs in =
        vokari::testkit::test_engine_inputs(ana_id, setup_->address, shared_, setup_->tls, std::move(media));
    in.input_injector = std::move(injector);
    ana_ = std::make_unique<engine::CallEngine>(std::move(in), clock_);
    ana_->media_room.join_setup = [this](room::RoomOptions& options, rtc_engine::SessionEnvironment& env) {
      options.rtc_configuration = media::testkit::host_only_config();
      env.signal.extra_ca_pem = {media_server_.ca_pem()};
    };
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    tx_ = std::move(tx);
    loop_.emplace(
        rt::spawn(pool_.get_executor(), engine::engine_loop(*ana_, std::move(rx), engine::LoopOptions{}), "motor"));
    home_ = vokari::testkit::scratch_folder(name_);
    std::filesystem::create_directories(home_ / "appdata");
    std::ofstream(home_ / "ca.pem") << setup_->ca->cert_pem();
    std::ofstream(home_ / "media-ca.pem") << media_server_.ca_pem();

    if (opens == Opens::Client) {
      // Beto opens the room and tells its invitation; Ana knocks with it and waits.
      const std::filesystem::path link_file = home_ / "link";
      start_client({{"VOKARI_TEST_OPEN_AS", "Beto"}, {"VOKARI_TEST_LINK_FILE", link_file}}, {});
      if (window_ == 0) return;
      ASSERT_TRUE(vokari::testkit::eventually(
          [&] {
            std::ifstream(link_file) >> link_;
            return !link_.empty();
          },
          60s))
          << "the client told no invitation";
      (void)tx_.send(engine::command::JoinLink{.link = link_, .name = "Ana"});
      ASSERT_TRUE(
          vokari::testkit::eventually([&] { return state().phase == engine::CallPhase::WaitingAdmission; }, 60s))
          << "Ana did not get to knock";
      in_call_ = true;
      return;
    }

    (void)tx_.send(engine::command::OpenRoom{.name = "Ana"});
    ASSERT_TRUE(vokari::testkit::eventually([&] { return state().phase == engine::CallPhase::InCall; }));
    // Beto: the client program, joining at once.
    start_client({{"VOKARI_TEST_JOIN_AS", "Beto"}}, state().invite_link);
    if (window_ == 0) return;

    // Ana admits Beto; both are in the media room.
    ASSERT_TRUE(vokari::testkit::eventually([&] { return !state().knocking.empty(); }, 60s))
        << "the client did not knock";
    beto_ = state().knocking.front().key;
    (void)tx_.send(engine::command::AdmitPerson{beto_});
    ASSERT_TRUE(vokari::testkit::eventually(
        [&] {
          for (const auto& r : state().participants)
            if (r.key == beto_ && r.in_media_room) return true;
          return false;
        },
        60s));
    in_call_ = true;
  }

  // The client program on the rig's display with `env` added; `link`, when given, is its
  // pending invitation. Sets `window_` once its window shows.
  void start_client(const std::vector<std::pair<std::string, std::string>>& env, const std::string& link) {
    client_ = fork();
    if (client_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("XDG_DATA_HOME", (home_ / "appdata").c_str(), 1);
      setenv("HOME", home_.c_str(), 1);
      setenv("VOKARI_TEST_MEDIA_CA", (home_ / "media-ca.pem").c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const std::string ca = home_ / "ca.pem";
      execl(VOKARI_HARNESS_PATH, VOKARI_HARNESS_PATH, setup_->address.c_str(), ca.c_str(),
            link.empty() ? static_cast<char*>(nullptr) : link.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto window = rig_.wait_window("Vokari", client_);
    ASSERT_TRUE(window);
    window_ = *window;
  }

  vokari::testkit::DisplayRig& rig_;
  std::string name_;
  vokari::testkit::MediaServerProcess media_server_;
  std::unique_ptr<test::ServerSetup> setup_;
  boost::asio::thread_pool pool_{4};
  rt::SystemClock clock_;
  std::shared_ptr<engine::SharedCall> shared_;
  std::unique_ptr<engine::CallEngine> ana_;
  rt::QueueSender<engine::CallCommand> tx_;
  std::optional<rt::JoinHandle<void>> loop_;
  std::filesystem::path home_;
  pid_t client_ = -1;
  Window window_ = 0;
  engine::PersonKey beto_{};
  std::string link_;
  bool in_call_ = false;
};

}  // namespace vokari::testkit
