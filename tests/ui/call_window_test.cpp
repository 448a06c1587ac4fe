// The client window in a real call: a headless engine in this process opens a room under
// a hostile name, the client (its window, application start and engine) follows the link,
// is admitted, shows the name as it is, and leaves the room when its window is closed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "src/engine/engine_thread.h"
#include "src/engine/signalling_client.h"
#include "src/ui/host/fonts.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"
#include "testing/signal_server/open_label.h"
#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/support/display.h"
#include "utils/secure_random.h"

namespace vokari::ui {
namespace {

using testkit::DisplayRig;
using testkit::FrameKind;
using testkit::Pixel;
using namespace std::chrono_literals;

constexpr std::string_view kHostileName = "%s%n%x##a";

TEST(CallWindow, HostileNameShowsAsItIsAndClosingLeavesTheRoom) {
  DisplayRig rig({.window_manager = false, .sound = true});
  ASSERT_TRUE(rig.ok());
  const auto home = std::filesystem::temp_directory_path() / ("vokari-llamada-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "appdata");
  std::filesystem::create_directories(home / "trabajo");  // the client's working directory

  // The signalling server with this run's authority.
  testkit::TestCa ca;
  const auto cert = ca.issue_server({"localhost"}, {"127.0.0.1"});
  testkit::SignalServerOptions options;
  options.cert_pem = cert.cert_pem;
  options.key_pem = cert.key_pem;
  options.open_label = std::string(testkit::kOpenRoomLabel);
  auto server = testkit::SignalServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error();
  const std::string address = "wss://localhost:" + std::to_string((*server)->port()) + "/ws";
  const auto ca_file = home / "ca.pem";
  std::ofstream(ca_file) << ca.cert_pem();

  // The host: a headless engine on its own thread.
  proto::Key32 seed{};
  random_bytes(seed);
  const proto::Identity host_identity = proto::identity_from_seed(seed);
  auto tls = engine::SignallingTls::create({ca.cert_pem()});
  ASSERT_TRUE(tls);
  auto shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(host_identity.public_key()));
  auto [commands, receiver] = rt::make_queue<engine::CallCommand>();
  engine::EngineInputs inputs{.identity = host_identity,
                              .server_address = address,
                              .shared = shared,
                              .repaint = {},
                              .mixer = nullptr,
                              .mic_level = nullptr,
                              .shared_sound_level = nullptr,
                              .audio_choices = nullptr,
                              .data_folder = home / "anfitrion",
                              .media = engine::headless_engine_media(),
                              .signalling_tls = *tls,
                              .second_link_host = "",
                              .shared_monitor = nullptr,
                              .input_injector = nullptr,
                              .pointer_source = nullptr};
  auto host_thread = engine::start_engine_thread(std::move(inputs), std::move(receiver));
  ASSERT_TRUE(host_thread);
  struct EndHost {
    rt::QueueSender<engine::CallCommand>& commands;
    ~EndHost() { commands.reset(); }
  } end_host{commands};

  commands.send(engine::command::OpenRoom{std::string(kHostileName)});
  std::string link;
  ASSERT_TRUE(testkit::wait_until([&] {
    auto st = shared->lock();
    link = st->invite_link;
    return st->phase == engine::CallPhase::InCall && !link.empty();
  }, 60s));

  // The client, with the link waiting in its field.
  const pid_t client = fork();
  if (client == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("XDG_DATA_HOME", (home / "appdata").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    if (chdir((home / "trabajo").c_str()) != 0) _exit(126);
    execl(VOKARI_HARNESS_PATH, VOKARI_HARNESS_PATH, address.c_str(), ca_file.c_str(), link.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  struct EndClient {
    pid_t pid;
    ~EndClient() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
  } end_client{client};
  const auto window = rig.wait_window("Vokari", client);
  ASSERT_TRUE(window);
  // The home screen at 1180 × 740 (zoom 1): name field and "Entrar".
  const float x0 = 82.6f, c = 424.8f, y0 = 370.0f - 96.0f;
  const Pixel field{33, 34, 37};
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto b = rig.box(*window);
    return rig.pixel(b.x + static_cast<int>(x0 + 5), b.y + static_cast<int>(y0 + 21)) == field;
  }));
  const std::size_t peers_before = (*server)->peers().size();
  ASSERT_TRUE(rig.click(*window, x0 + 40, y0 + 21));
  ASSERT_TRUE(rig.type("Beto"));
  ASSERT_TRUE(rig.click(*window, x0 + c - 42, y0 + 157));

  // The host admits the knocking person.
  engine::PersonKey guest{};
  ASSERT_TRUE(testkit::wait_until([&] {
    auto st = shared->lock();
    if (st->knocking.empty()) return false;
    guest = st->knocking.front().key;
    return true;
  }, 60s)) << "the client did not knock";
  EXPECT_EQ(shared->lock()->knocking.front().name, "Beto");
  commands.send(engine::command::AdmitPerson{guest});
  const auto client_peer = (*server)->wait_peer(peers_before + 1, 10s);
  ASSERT_TRUE(client_peer);

  // The call screen names the host under her avatar, centred in her tile (the right half
  // of the stage): the text's pixels reach as far as the literal name's width and no
  // further (formatted, or cut at "##", it would be shorter).
  host::FontSet fonts;
  fonts.rebuild(1.0f);
  const float width = line_width(fonts.get(host::Family::Medium, 17.0f), 17.0f, kHostileName);
  const float tile_centre_x = (590.5f + 1179.5f) / 2, tile_centre_y = (48.5f + 671.5f) / 2;
  const float text_left = tile_centre_x - width / 2, row_top = tile_centre_y - 16.0f + 56.0f + 14.0f;
  auto text_pixels_in = [&](float from, float to) {
    const auto b = rig.box(*window);
    const auto pixels = rig.grab(b.x + static_cast<int>(from), b.y + static_cast<int>(row_top),
                                 static_cast<int>(to - from), 20);
    int n = 0;
    for (std::uint32_t v : pixels) n += ((v >> 16) & 0xff) > 120;
    return n;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return text_pixels_in(text_left + width - 9, text_left + width) > 3; }, 60s))
      << "the name's last characters are not drawn where the whole name ends";
  EXPECT_EQ(text_pixels_in(text_left + width + 2, text_left + width + 60), 0);

  // Closing the window during the call: the client says goodbye and closes its
  // connection to the server cleanly before the process ends.
  rig.close(*window);
  EXPECT_TRUE((*server)->wait_frames(
      [&](const std::vector<testkit::ReceivedFrame>& frames) {
        for (const auto& f : frames)
          if (f.peer == *client_peer && f.kind == FrameKind::Close) return true;
        return false;
      },
      30s))
      << "the server saw no close from the client";
  int status = 0;
  EXPECT_TRUE(testkit::wait_until([&] { return waitpid(client, &status, WNOHANG) == client; }, 30s));
  end_client.pid = -1;
  // The toolkit's window memory went to the data folder, and nothing to the working
  // directory.
  EXPECT_TRUE(std::filesystem::exists(home / "appdata" / "Vokari" / "ventanas.ini"));
  EXPECT_TRUE(std::filesystem::is_empty(home / "trabajo"));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vokari::ui
