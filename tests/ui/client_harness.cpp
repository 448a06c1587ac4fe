// The client's window start with a test server: the same window, application start and
// engine as the program, reaching the signalling server at argv[1] and trusting the test
// authority in the PEM file argv[2] besides the public roots; argv[3], when given, is the
// pending invitation.
//
// For a call with media (the test media server on loopback), VOKARI_TEST_MEDIA_CA names the
// media server's authority (PEM file): the engine then joins media rooms with host-only
// candidates and trusts that authority. VOKARI_TEST_JOIN_AS, with an invitation, joins it
// under that name at once (as "Entrar" would), so a test need not know the home screen.
// VOKARI_TEST_OPEN_AS opens a room under that name at once (as "Abrir una sala" would), and
// VOKARI_TEST_LINK_FILE, when given, receives the room's invitation once the room is open
// (written whole, then renamed into place), so a test can knock as a guest.
//
// VOKARI_TEST_CLOCK_FILE names a file holding a number of seconds S: the window's frame
// clock then stands still at S seconds after the program's start, read anew every frame
// (a missing or unreadable file: the steady clock), so a test sets the call's timer.
//
// Updates come from https://127.0.0.1:VOKARI_TEST_UPDATE_PORT (trusting the authority of
// argv[2]), signed with the tests' update key; without that variable there is no update
// check (no host beyond this machine is asked).

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/call_engine.h"
#include "src/engine/engine_loop.h"
#include "src/main/identity_file.h"
#include "src/main/window_start.h"
#include "src/shell/layout.h"
#include "src/ui/app.h"
#include "tests/support/loopback.h"
#include "tests/update/test_keys.h"
#include "utils/async/spawn.h"
#include "utils/fault.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Writes the room's invitation to `path` once the room is open on the server (a knock
// before that finds no room); false until then.
bool write_invite_link(vokari::engine::SharedCall& shared, const std::string& path) {
  std::string link;
  {
    auto state = shared.lock();
    if (state->phase != vokari::engine::CallPhase::InCall) return false;
    link = state->invite_link;
  }
  if (link.empty()) return false;
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << link;
    if (!out.flush()) return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

// The engine's thread and the command relay; the process ends with _Exit, never joining.
std::optional<std::jthread> g_motor;
std::optional<std::jthread> g_relay;

}  // namespace

int main(int argc, char** argv) {
  using namespace vokari;
  if (argc < 3) return 2;
  const std::string ca = read_file(argv[2]);
  const std::filesystem::path data = shell::data_dir();
  auto identity = shell::load_or_create_identity(data);
  if (!identity) fault_stop(shell::identity_fatal_text(identity.error()));
  shell::EngineSetup setup = shell::client_engine_setup(data);
  setup.extra_ca_pem = {ca};
  setup.update_host.reset();
  if (const char* port = std::getenv("VOKARI_TEST_UPDATE_PORT"); port != nullptr) {
    setup.update_host = update::DownloadHost{.host = "127.0.0.1", .port = port, .extra_ca_pem = {ca}};
    setup.update_key = update::testing::test_public_key();
  }
  std::optional<std::string> invite;
  if (argc > 3) invite = argv[3];
  if (const char* clock_file = std::getenv("VOKARI_TEST_CLOCK_FILE"); clock_file != nullptr) {
    setup.frame_clock = [path = std::string(clock_file), start = std::chrono::steady_clock::now()] {
      std::ifstream in(path);
      long long seconds = 0;
      if (!(in >> seconds)) return std::chrono::steady_clock::now();
      return start + std::chrono::seconds(seconds);
    };
  }

  const char* media_ca_path = std::getenv("VOKARI_TEST_MEDIA_CA");
  const char* join_as = std::getenv("VOKARI_TEST_JOIN_AS");
  const char* open_as = std::getenv("VOKARI_TEST_OPEN_AS");
  const char* link_file = std::getenv("VOKARI_TEST_LINK_FILE");
  if (media_ca_path != nullptr) {
    media::media_runtime_set_options(media::testkit::loopback_factory_options());
    const std::string media_ca = read_file(media_ca_path);
    std::optional<engine::CallCommand> first;
    if (join_as != nullptr && invite) first = engine::command::JoinLink{*invite, join_as};
    if (open_as != nullptr) first = engine::command::OpenRoom{.name = open_as};
    const std::string link_path = link_file != nullptr ? link_file : "";
    setup.start_motor = [media_ca, first, link_path](
                            engine::EngineInputs in,
                            rt::QueueReceiver<engine::CallCommand> commands) -> std::expected<void, std::string> {
      auto [relay_tx, relay_rx] = rt::make_queue<engine::CallCommand>();
      if (first) (void)relay_tx.send(*first);
      g_motor.emplace([in = std::move(in), rx = std::move(relay_rx), media_ca, link_path]() mutable {
        const engine::SharedCallHandle shared = in.shared;
        boost::asio::thread_pool pool(4);
        rt::SystemClock clock(pool.get_executor());
        engine::CallEngine engine(std::move(in), clock);
        engine.media_room.join_setup = [media_ca](room::RoomOptions& options, rtc_engine::SessionEnvironment& env) {
          options.rtc_configuration = media::testkit::host_only_config();
          env.signal.extra_ca_pem = {media_ca};
        };
        auto loop =
            rt::spawn(pool.get_executor(), engine::engine_loop(engine, std::move(rx), engine::LoopOptions{}), "motor");
        bool link_written = link_path.empty();
        while (!loop.finished()) {
          if (!link_written) link_written = write_invite_link(*shared, link_path);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pool.stop();
        pool.join();
      });
      // The window's commands go on to the engine behind the first one.
      g_relay.emplace([commands = std::move(commands), tx = std::move(relay_tx)]() mutable {
        for (;;) {
          auto item = commands.try_take();
          if (!item) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
          }
          if (!*item) return;
          (void)tx.send(std::move(**item));
        }
      });
      return {};
    };
  }
  const int code = shell::run_client_window(
      {.identity = *identity, .server_address = argv[1], .pending_invite = invite, .data_folder = data},
      std::move(setup));
  std::fflush(nullptr);
  std::_Exit(code);
}
