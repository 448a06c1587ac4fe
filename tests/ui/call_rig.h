/*
 * Builds a whole two-person call in the constructor and takes it down in the destructor, so a test
 * checks ok() and then works with the window. The steps of start() feed one another: the server's
 * port makes the address, the host's opened room yields the link, and the forked client gets both
 * as arguments. The host engine runs on its own thread: commands go in through its queue and
 * results are read under the lock of the shared call state. The client is a separate process,
 * driven by clicks and typed text.
 */
#pragma once
// A real call for window tests: a private display, the signalling server with this run's
// authority, a host (a headless engine in this process) whose room is open, and the
// client program (its window, application start and engine) that follows the link, joins
// as "Beto" and is admitted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/engine/engine_thread.h"
#include "src/engine/signalling_client.h"
#include "testing/signal_server/open_label.h"
#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/support/build_paths.h"
#include "tests/support/display.h"
#include "tests/support/engine_inputs.h"
#include "utils/secure_random.h"

namespace vokari::ui::testkit {

using namespace std::chrono_literals;
using vokari::testkit::DisplayRig;
using vokari::testkit::Pixel;

class CallRig {
 public:
  // Starts everything up to the client's window in the call; `ok()` tells whether it got
  // there (a failure was reported to the test).
  explicit CallRig(const std::string& room, DisplayRig::Options display = {.window_manager = false, .sound = true})
      : rig_(display) {
    // The steps live in a void function because a fatal ASSERT returns from the function it stands
    // in, which a constructor does not allow. After such a return the destructor still clears up
    // whatever was started.
    start(room);
  }
  ~CallRig() {
    // The value is -1 before the fork and after client_ended(); kill() with -1 would signal every
    // process this user may signal. The waitpid below reaps the child.
    if (client_ > 0) {
      kill(client_, SIGKILL);
      int status;
      waitpid(client_, &status, 0);
    }
    // This must come before the join, which would otherwise wait for an engine whose queue is
    // still open.
    commands_.reset();  // the host's engine ends with its queue
    if (host_thread_.joinable()) {
      vokari::testkit::WaitLimit limit("the host engine's thread ending with its queue", std::chrono::seconds(120));
      host_thread_.join();
    }
    // Last, because both the client and the host engine were given folders in here. If the display
    // failed, the path is still empty and nothing is removed.
    std::filesystem::remove_all(home_);
  }
  CallRig(const CallRig&) = delete;
  CallRig& operator=(const CallRig&) = delete;

  // The window is stored as the last step of start(), so a value means that no ASSERT there
  // failed. The accessors that dereference need this to be true.
  bool ok() const { return window_.has_value(); }
  DisplayRig& rig() { return rig_; }
  Window window() const { return *window_; }
  engine::SharedCall& host() { return *shared_; }
  rt::QueueSender<engine::CallCommand>& host_commands() { return commands_; }
  const std::filesystem::path& home() const { return home_; }
  pid_t client() const { return client_; }
  vokari::testkit::SignalServer& server() { return *server_; }
  // The server's number of the client's connection.
  std::uint32_t client_peer() const { return client_peer_; }
  // The client process has ended (the rig no longer stops it).
  void client_ended() { client_ = -1; }

  // The pixel at (x, y) points of the client's window.
  Pixel pixel(float x, float y) {
    // The box is read again at each call, so a moved window is followed. Fractions are cut off: x
    // = 590.5 reads column 590.
    const auto b = rig_.box(*window_);
    return rig_.pixel(b.x + static_cast<int>(x), b.y + static_cast<int>(y));
  }

 private:
  void start(const std::string& room) {
    ASSERT_TRUE(rig_.ok());
    home_ = vokari::testkit::scratch_folder("llamada");
    std::filesystem::create_directories(home_ / "appdata");
    std::filesystem::create_directories(home_ / "trabajo");

    const auto cert = ca_.issue_server({"localhost"}, {"127.0.0.1"});
    vokari::testkit::SignalServerOptions options;
    options.cert_pem = cert.cert_pem;
    options.key_pem = cert.key_pem;
    options.open_label = std::string(vokari::testkit::kOpenRoomLabel);
    auto server = vokari::testkit::SignalServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    const std::string address = "wss://localhost:" + std::to_string(server_->port()) + "/ws";
    const auto ca_file = home_ / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // client is started with its path.
    std::ofstream(ca_file) << ca_.cert_pem();

    proto::Key32 seed{};
    random_bytes(seed);
    const proto::Identity identity = proto::identity_from_seed(seed);
    auto tls = engine::SignallingTls::create({ca_.cert_pem()});
    ASSERT_TRUE(tls);
    shared_ = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(identity.public_key()));
    auto [commands, receiver] = rt::make_queue<engine::CallCommand>();
    commands_ = std::move(commands);
    engine::EngineInputs inputs = vokari::testkit::test_engine_inputs(
        identity, address, shared_, *tls, engine::headless_engine_media(), home_ / "anfitrion");
    auto thread = engine::start_engine_thread(std::move(inputs), std::move(receiver));
    ASSERT_TRUE(thread);
    host_thread_ = std::move(*thread);

    commands_.send(engine::command::OpenRoom{room});
    std::string link;
    ASSERT_TRUE(vokari::testkit::wait_until(
        [&] {
          auto st = shared_->lock();
          link = st->invite_link;
          return st->phase == engine::CallPhase::InCall && !link.empty();
        },
        60s));

    client_ = fork();
    if (client_ == 0) {
      // If the test dies without running the destructor, the kernel kills the client; the setting
      // survives the exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("XDG_DATA_HOME", (home_ / "appdata").c_str(), 1);
      setenv("HOME", home_.c_str(), 1);
      if (chdir((home_ / "trabajo").c_str()) != 0) _exit(126);
      execl(VOKARI_HARNESS_PATH, VOKARI_HARNESS_PATH, address.c_str(), ca_file.c_str(), link.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied
      // from the test process.
      _exit(127);
    }
    const auto window = rig_.wait_window("Vokari", client_);
    ASSERT_TRUE(window);
    // The home screen at 1180 × 740: the name field and "Entrar".
    const float x0 = 82.6f, c = 424.8f, y0 = 370.0f - 96.0f;
    const Pixel field{33, 34, 37};
    // Waits for the field to be painted before clicking: the pixel read is (87, 295) in the
    // window, from 82.6 + 5 and 274 + 21.
    ASSERT_TRUE(vokari::testkit::wait_until([&] {
      const auto b = rig_.box(*window);
      return rig_.pixel(b.x + static_cast<int>(x0 + 5), b.y + static_cast<int>(y0 + 21)) == field;
    }));
    // Counted before the join click, since a later count could already include the client's
    // connection.
    const std::size_t peers_before = server_->peers().size();
    ASSERT_TRUE(rig_.click(*window, x0 + 40, y0 + 21));
    ASSERT_TRUE(rig_.type("Beto"));
    ASSERT_TRUE(rig_.click(*window, x0 + c - 42, y0 + 157));
    engine::PersonKey guest{};
    ASSERT_TRUE(vokari::testkit::wait_until(
        [&] {
          auto st = shared_->lock();
          if (st->knocking.empty()) return false;
          // The key is copied out under the lock, because admitting the guest needs it after the
          // lock is released.
          guest = st->knocking.front().key;
          return true;
        },
        60s))
        << "the client did not knock";
    EXPECT_EQ(shared_->lock()->knocking.front().name, "Beto");
    commands_.send(engine::command::AdmitPerson{guest});
    const auto peer = server_->wait_peer(peers_before + 1, 60s);
    ASSERT_TRUE(peer);
    client_peer_ = *peer;
    ASSERT_TRUE(vokari::testkit::wait_until([&] { return shared_->lock()->participants.size() == 1; }, 60s));
    window_ = window;
  }

  // Members are destroyed in reverse order, so the display, declared first, outlasts the server
  // and the engine's state.
  DisplayRig rig_;
  std::filesystem::path home_;
  vokari::testkit::TestCa ca_;
  std::unique_ptr<vokari::testkit::SignalServer> server_;
  std::shared_ptr<engine::SharedCall> shared_;
  rt::QueueSender<engine::CallCommand> commands_;
  std::jthread host_thread_;
  pid_t client_ = -1;
  std::uint32_t client_peer_ = 0;
  std::optional<Window> window_;
};

}  // namespace vokari::ui::testkit
