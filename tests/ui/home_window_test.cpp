// The home, waiting and settings screens of the real development client (vokari_dev) on a
// private X display, driven with xdotool, against our signalling server on loopback with
// this run's authority: opening a room, a guest following a link who is admitted or
// refused, a server that is not there, the clipboard's link, every settings switch writing
// its own line, and the loopback warning over the sound server's devices. Also: the
// installer's program (vokari) carries no trace of the development variables.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <sstream>

#include "src/engine/engine_thread.h"
#include "src/engine/signalling_client.h"
#include "src/ui/settings.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/build_paths.h"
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
namespace fs = std::filesystem;

// The home screen at 1180 × 740, zoom 1.
constexpr float kX0 = 82.6f, kC = 424.8f, kY0 = 274.0f, kX1 = 590 + 82.6f, kY1 = 280.0f;
// A point of the call screen's first participant tile, which the home screen leaves bare.
constexpr float kCallTileX = 10, kCallTileY = 60;
constexpr Pixel kField{33, 34, 37}, kPanel{28, 29, 31}, kLight{241, 241, 242}, kDark{43, 44, 48};
constexpr Pixel kErrorText{240, 101, 93};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One client process of vokari_dev in a home of its own.
class Client {
 public:
  Client(DisplayRig& rig, const fs::path& home, const std::string& server, const fs::path& ca,
         std::optional<std::string> link = std::nullopt)
      : rig_(rig), home_(home) {
    fs::create_directories(home / "datos");
    fs::create_directories(home / "config");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home / "datos").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("VOKARI_DEV_SIGNAL", server.c_str(), 1);
      setenv("VOKARI_DEV_CA", ca.c_str(), 1);
      if (chdir(home.c_str()) != 0) _exit(126);
      if (link) {
        execl(VOKARI_DEV_PATH, VOKARI_DEV_PATH, link->c_str(), static_cast<char*>(nullptr));
      } else {
        execl(VOKARI_DEV_PATH, VOKARI_DEV_PATH, static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    window_ = rig.wait_window("Vokari", pid_);
    // The home screen is drawn once the name field's box shows.
    if (window_ && !testkit::wait_until([&] { return at(kX0 + 5, kY0 + 21) == kField; }, 60s)) window_.reset();
  }
  ~Client() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return window_.has_value(); }
  Pixel at(float x, float y) const {
    const auto b = rig_.box(*window_);
    return rig_.pixel(b.x + static_cast<int>(x), b.y + static_cast<int>(y));
  }
  bool wait_pixel(float x, float y, Pixel p, std::chrono::milliseconds limit = 30s) const {
    return testkit::wait_until([&] { return at(x, y) == p; }, limit);
  }
  // Pixels of exactly `p` in a rectangle of the window.
  int count(float x, float y, float w, float h, Pixel p) const {
    const auto b = rig_.box(*window_);
    const auto pixels =
        rig_.grab(b.x + static_cast<int>(x), b.y + static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    const std::uint32_t v = (std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b;
    return static_cast<int>(std::count(pixels.begin(), pixels.end(), v));
  }
  bool click(float x, float y) const { return rig_.click(*window_, x, y); }
  // Pixels of an orange tint (the warning's text, anti-aliased over the grey panel).
  int count_orange(float x, float y, float w, float h) const {
    const auto b = rig_.box(*window_);
    const auto pixels =
        rig_.grab(b.x + static_cast<int>(x), b.y + static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t v) {
      const int r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, bl = v & 0xff;
      return r >= 100 && r - bl >= 50 && r > g;
    }));
  }
  bool type_name(const std::string& name) const { return click(kX0 + 40, kY0 + 21) && rig_.type(name); }
  fs::path data(const char* file) const { return home_ / "datos" / "Vokari" / file; }
  Window window() const { return *window_; }

 private:
  DisplayRig& rig_;
  fs::path home_;
  pid_t pid_ = -1;
  std::optional<Window> window_;
};

// The rig, the signalling server and a temporary folder per test.
class HomeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.emplace(DisplayRig::Options{.window_manager = true, .sound = true});
    ASSERT_TRUE(rig_->ok());
    root_ = testkit::scratch_folder("inicio");
    const auto cert = ca_.issue_server({"localhost"}, {"127.0.0.1"});
    testkit::SignalServerOptions options;
    options.cert_pem = cert.cert_pem;
    options.key_pem = cert.key_pem;
    options.open_label = std::string(testkit::kOpenRoomLabel);
    auto server = testkit::SignalServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    address_ = "wss://localhost:" + std::to_string(server_->port()) + "/ws";
    ca_file_ = root_ / "ca.pem";
    std::ofstream(ca_file_) << ca_.cert_pem();
  }
  void TearDown() override {
    if (HasFailure() && rig_) std::fprintf(stderr, "screen saved to %s\n", rig_->picture("fallo").c_str());
    host_commands_.reset();
    host_thread_.reset();
    server_.reset();
    rig_.reset();
    fs::remove_all(root_);
  }

  // A headless host engine in this process that opens a room; the link.
  std::string host_opens_a_room() {
    proto::Key32 seed{};
    random_bytes(seed);
    const proto::Identity identity = proto::identity_from_seed(seed);
    auto tls = engine::SignallingTls::create({ca_.cert_pem()});
    EXPECT_TRUE(tls);
    host_ = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(identity.public_key()));
    auto [commands, receiver] = rt::make_queue<engine::CallCommand>();
    engine::EngineInputs inputs = vokari::testkit::test_engine_inputs(
        identity, address_, host_, *tls, engine::headless_engine_media(), root_ / "anfitrion");
    auto thread = engine::start_engine_thread(std::move(inputs), std::move(receiver));
    EXPECT_TRUE(thread);
    host_thread_.emplace(std::move(*thread));
    host_commands_ = std::move(commands);
    host_commands_.send(engine::command::OpenRoom{"Ana"});
    std::string link;
    EXPECT_TRUE(testkit::wait_until(
        [&] {
          auto st = host_->lock();
          link = st->invite_link;
          return st->phase == engine::CallPhase::InCall && !link.empty();
        },
        60s));
    return link;
  }
  // The first knocking person's key, once someone knocks.
  std::optional<engine::PersonKey> knocking() {
    std::optional<engine::PersonKey> key;
    testkit::wait_until(
        [&] {
          auto st = host_->lock();
          if (!st->knocking.empty()) key = st->knocking.front().key;
          return key.has_value();
        },
        60s);
    return key;
  }

  std::optional<DisplayRig> rig_;
  testkit::TestCa ca_;
  std::unique_ptr<testkit::SignalServer> server_;
  std::string address_;
  fs::path root_;
  fs::path ca_file_;
  engine::SharedCallHandle host_;
  rt::QueueSender<engine::CallCommand> host_commands_;
  std::optional<std::jthread> host_thread_;
};

TEST_F(HomeWindow, OpeningARoomSavesTheNameSendsOpenAndLeavesTheHomeScreen) {
  Client client(*rig_, root_ / "ana", address_, ca_file_);
  ASSERT_TRUE(client.ok());
  // Without a name "Abrir una sala" is dark; with one, light. The home screen's left half
  // is the bare panel where the call screen puts its first tile.
  EXPECT_TRUE(client.wait_pixel(kX0 + 8, kY0 + 60, kDark));
  EXPECT_EQ(client.at(kCallTileX, kCallTileY), kPanel);
  ASSERT_TRUE(client.type_name("Ana"));
  EXPECT_TRUE(client.wait_pixel(kX0 + 8, kY0 + 60, kLight));
  const std::size_t before = server_->peers().size();
  ASSERT_TRUE(client.click(kX0 + kC / 2, kY0 + 78));
  const auto peer = server_->wait_peer(before + 1, 30s);
  ASSERT_TRUE(peer) << "the client never reached the server";
  EXPECT_TRUE(server_->wait_frames([&](const std::vector<testkit::ReceivedFrame>& frames) {
    for (const auto& f : frames)
      if (f.peer == *peer && f.kind == FrameKind::Binary && !f.data.empty() && f.data[0] == 1) return true;
    return false;
  })) << "the server saw no Open";
  EXPECT_EQ(read_file(client.data("nombre.txt")), "Ana");
  // In the call the call screen's tile covers the stage.
  EXPECT_TRUE(client.wait_pixel(kCallTileX, kCallTileY, kField)) << "still on the home screen";
}

TEST_F(HomeWindow, AGuestFollowsTheLinkWaitsAndIsAdmittedRefusedOrCancels) {
  const std::string link = host_opens_a_room();
  ASSERT_FALSE(link.empty());
  {
    Client guest(*rig_, root_ / "beto", address_, ca_file_, link);
    ASSERT_TRUE(guest.ok());
    // The link is in the field from the first frame: a name is all "Entrar" still needs.
    const float enter_x = kX0 + kC - 80, enter_y = kY0 + 141;
    EXPECT_EQ(guest.at(enter_x, enter_y), kDark);
    ASSERT_TRUE(guest.type_name("Beto"));
    ASSERT_TRUE(guest.wait_pixel(enter_x, enter_y, kLight)) << "\"Entrar\" did not light up with the link";
    ASSERT_TRUE(guest.click(kX0 + kC - 42, kY0 + 157));
    // Waiting: the form gives way to the panel with "Cancelar".
    EXPECT_TRUE(guest.wait_pixel(kX0 + 8, kY0 + 56 + 44, kDark));
    const auto key = knocking();
    ASSERT_TRUE(key) << "the guest did not knock";
    EXPECT_EQ(host_->lock()->knocking.front().name, "Beto");
    EXPECT_EQ(guest.at(kX0 + kC - 10, kY0 + 70), kPanel) << "the form still shows while waiting";
    host_commands_.send(engine::command::AdmitPerson{*key});
    EXPECT_TRUE(guest.wait_pixel(kCallTileX, kCallTileY, kField)) << "the admitted guest is still on the home screen";
    EXPECT_EQ(read_file(guest.data("nombre.txt")), "Beto");
  }
  {
    Client guest(*rig_, root_ / "carla", address_, ca_file_, link);
    ASSERT_TRUE(guest.ok());
    ASSERT_TRUE(guest.type_name("Carla"));
    ASSERT_TRUE(guest.wait_pixel(kX0 + kC - 80, kY0 + 141, kLight));
    ASSERT_TRUE(guest.click(kX0 + kC - 42, kY0 + 157));
    std::optional<engine::PersonKey> key;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          auto st = host_->lock();
          for (const auto& k : st->knocking)
            if (k.name == "Carla") key = k.key;
          return key.has_value();
        },
        60s));
    host_commands_.send(engine::command::RejectPerson{*key});
    // "No te admitieron." under the form, and the form is back.
    EXPECT_TRUE(testkit::wait_until([&] { return guest.count(kX0, kY0 + 226, kC, 20, kErrorText) >= 5; }))
        << "no refusal text";
    EXPECT_EQ(guest.at(kX0 + 8, kY0 + 60), kLight);
  }
  {
    // "Cancelar" while waiting: the client ends its connection with a close frame and the
    // form is back.
    Client guest(*rig_, root_ / "dani", address_, ca_file_, link);
    ASSERT_TRUE(guest.ok());
    ASSERT_TRUE(guest.type_name("Dani"));
    ASSERT_TRUE(guest.wait_pixel(kX0 + kC - 80, kY0 + 141, kLight));
    // Earlier guests' connections, gone ones included, come before this one's.
    const std::size_t before = server_->peers_ever();
    ASSERT_TRUE(guest.click(kX0 + kC - 42, kY0 + 157));
    const auto peer = server_->wait_peer(before + 1, 30s);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(guest.wait_pixel(kX0 + 8, kY0 + 56 + 44, kDark));
    ASSERT_TRUE(guest.click(kX0 + 52, kY0 + 56 + 58));
    bool closed_first = false;
    EXPECT_TRUE(server_->wait_frames(
        [&](const std::vector<testkit::ReceivedFrame>& frames) {
          bool closed = false;
          for (const auto& f : frames) {
            if (f.peer != *peer) continue;
            closed = closed || f.kind == FrameKind::Close;
            if (f.kind == FrameKind::Ended) {
              closed_first = closed;
              return true;
            }
          }
          return false;
        },
        30s))
        << "the connection did not end after \"Cancelar\"";
    EXPECT_TRUE(closed_first) << "the connection ended without a close frame";
    EXPECT_TRUE(guest.wait_pixel(kX0 + 8, kY0 + 60, kLight)) << "the form did not come back";
  }
}

TEST_F(HomeWindow, AServerThatIsNotThereShowsTheFailure) {
  // A port nobody listens on (taken and let go).
  std::string closed;
  {
    testkit::SignalServerOptions options;
    const auto cert = ca_.issue_server({"localhost"}, {"127.0.0.1"});
    options.cert_pem = cert.cert_pem;
    options.key_pem = cert.key_pem;
    auto gone = testkit::SignalServer::start(std::move(options));
    ASSERT_TRUE(gone);
    closed = "wss://localhost:" + std::to_string((*gone)->port()) + "/ws";
  }
  Client client(*rig_, root_ / "ana", closed, ca_file_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.type_name("Ana"));
  ASSERT_TRUE(client.wait_pixel(kX0 + 8, kY0 + 60, kLight));
  ASSERT_TRUE(client.click(kX0 + kC / 2, kY0 + 78));
  EXPECT_TRUE(testkit::wait_until([&] { return client.count(kX0, kY0 + 226, kC, 20, kErrorText) >= 5; }, 60s))
      << "no failure text";
}

TEST_F(HomeWindow, ALinkOnTheClipboardFillsTheEmptyFieldAndJunkDoesNot) {
  const std::string link = host_opens_a_room();
  ASSERT_FALSE(link.empty());
  struct Row {
    std::string clipboard;
    bool fills;
  };
  const Row rows[] = {{"  " + link + "\n", true}, {"hola " + link, false}};
  int n = 0;
  for (const Row& row : rows) {
    ASSERT_TRUE(rig_->own_clipboard(row.clipboard)) << row.clipboard;
    Client client(*rig_, root_ / ("c" + std::to_string(++n)), address_, ca_file_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.type_name("Dani"));
    // "Entrar" lights up only when the field holds a link. The clipboard is read once, in
    // the home screen's first frame: a frame that shows the typed name ("Abrir una sala"
    // lit) comes after it, and draws "Entrar" as it stays.
    if (row.fills) {
      EXPECT_TRUE(client.wait_pixel(kX0 + kC - 80, kY0 + 141, kLight)) << row.clipboard << ": the field stayed empty";
    } else {
      ASSERT_TRUE(client.wait_pixel(kX0 + 8, kY0 + 60, kLight)) << "the name did not light the button";
      EXPECT_NE(client.at(kX0 + kC - 80, kY0 + 141), kLight) << row.clipboard << ": the field took it";
    }
  }
}

// A program that owns the clipboard and never answers (hung) must not hold the window: the
// home screen shows, takes a name, and the field stays empty.
TEST_F(HomeWindow, AClipboardOwnerThatNeverAnswersDoesNotHoldTheWindow) {
  const std::string link = host_opens_a_room();
  ASSERT_FALSE(link.empty());
  ASSERT_TRUE(rig_->own_clipboard(link, false));
  Client client(*rig_, root_ / "dani", address_, ca_file_);
  ASSERT_TRUE(client.ok()) << "the home screen did not show";
  ASSERT_TRUE(client.type_name("Dani"));
  // The frame that shows the name comes after the home screen's first, which read the
  // clipboard (or gave up on it).
  ASSERT_TRUE(client.wait_pixel(kX0 + 8, kY0 + 60, kLight)) << "the name did not light the button";
  EXPECT_NE(client.at(kX0 + kC - 80, kY0 + 141), kLight) << "the field took a link";
}

TEST_F(HomeWindow, EverySettingsSwitchChangesExactlyItsOwnLine) {
  Client client(*rig_, root_ / "ana", address_, ca_file_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.click(1180 - 28, 26));  // the gear
  struct Row {
    int page;
    int row;
    std::string line;
  };
  const Row rows[] = {
      {0, 2, "ruido=0"},   {0, 4, "eco=0"},   {0, 5, "nivelar2=1"}, {0, 6, "ptt=1"},
      {1, 1, "grafica=1"}, {3, 0, "aviso=0"}, {3, 1, "sonido=0"},   {3, 2, "parpadeo=0"},
  };
  const fs::path file = client.data("ajustes.txt");
  std::string before = format_settings(Settings{});
  // A synthetic click that the window never saw is given once more: xdotool's press and
  // release come within a millisecond, which a hand never does.
  auto click_until = [&](float x, float y, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!client.click(x, y)) return false;
      if (testkit::wait_until(done, 5s)) return true;
    }
    return false;
  };
  for (const Row& row : rows) {
    // The page's entry is marked once the page shows.
    const float entry_y = 58 + 36.0f * row.page + 17;
    ASSERT_TRUE(click_until(90, entry_y, [&] { return client.at(4, entry_y) == kDark; })) << row.line;
    std::string after;
    ASSERT_TRUE(click_until(438 + 18, 56 + 52.0f * row.row + 26,
                            [&] { return (after = read_file(file)) != before && !after.empty(); }))
        << row.line << ": nothing written";
    std::stringstream a(before), b(after);
    int differing = 0, lines = 0;
    for (std::string la, lb; std::getline(b, lb); ++lines) {
      std::getline(a, la);
      if (la == lb) continue;
      ++differing;
      EXPECT_EQ(lb, row.line);
    }
    EXPECT_EQ(lines, 10);
    EXPECT_EQ(differing, 1) << row.line;
    before = after;
  }
  // Escape closes the settings: the home screen's field is back. (Without a window manager
  // the keyboard goes to the window under the pointer.)
  ASSERT_TRUE(rig_->key("Escape"));
  EXPECT_TRUE(client.wait_pixel(kX0 + 5, kY0 + 21, kField));
}

// The microphone chooser warns about a device that hears the computer's own output; the
// output chooser never does. The sound server's defaults are set before the client starts.
TEST_F(HomeWindow, TheLoopbackWarningShowsForTheMicrophoneOnly) {
  struct Row {
    std::string description;
    bool warned;
  };
  const Row rows[] = {{"Stereo Mix", true}, {"vac 1", true}, {"vac1", false}, {"Estéreo", false}};
  int n = 0;
  for (const Row& row : rows) {
    const std::string name = "prueba" + std::to_string(++n);
    ASSERT_EQ(testkit::run_program({"pactl", "load-module", "module-null-source", "source_name=" + name, "rate=48000",
                                    "description='" + row.description + "'"}),
              0);
    // A row without a warning gives the output another name than the microphone's: the
    // two choosers then differ once the lists have come, which is when the warning is
    // looked for. (A warned row shows it, and the output keeps the very same name.)
    const std::string output = row.warned ? row.description : "Altavoces";
    ASSERT_EQ(testkit::run_program({"pactl", "load-module", "module-null-sink", "sink_name=" + name + "s", "rate=48000",
                                    "sink_properties=\"device.description='" + output + "'\""}),
              0);
    ASSERT_EQ(testkit::run_program({"pactl", "set-default-source", name}), 0);
    ASSERT_EQ(testkit::run_program({"pactl", "set-default-sink", name + "s"}), 0);
    Client client(*rig_, root_ / name, address_, ca_file_);
    ASSERT_TRUE(client.ok());
    // The microphone's warning is under its level bar (y1 + 66 .. 74); the output block has
    // no bar, and no warning either.
    auto warning_at = [&](float top) { return client.count_orange(kX1, top, kC, 16); };
    // The lists arrive with the engine's first refresh: until then both choosers read
    // "El del sistema".
    if (row.warned) {
      EXPECT_TRUE(testkit::wait_until([&] { return warning_at(kY1 + 77) >= 5; })) << row.description << ": no warning";
    } else {
      const auto chooser = [&](float top) {
        const auto b = rig_->box(client.window());
        return rig_->grab(b.x + static_cast<int>(kX1), b.y + static_cast<int>(top), static_cast<int>(kC), 30);
      };
      ASSERT_TRUE(testkit::wait_until([&] { return chooser(kY1 + 28) != chooser(kY1 + 128); }))
          << row.description << ": the device lists never came"
          << " (" << rig_->picture("listas") << ")";
      EXPECT_LT(warning_at(kY1 + 77), 5) << row.description << ": warned";
    }
    EXPECT_EQ(warning_at(kY1 + 159), 0) << row.description << ": the output chooser warned";
  }
}

TEST(DevEndpoints, TheInstallersProgramNeverReadsThem) {
  // The variable's name is in the development client and nowhere in the program the
  // installer carries.
  for (const auto& [path, present] : {std::pair{VOKARI_CLIENT_PATH, false}, std::pair{VOKARI_DEV_PATH, true}}) {
    const std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 1000u) << path;
    EXPECT_EQ(bytes.find("VOKARI_DEV_SIGNAL") != std::string::npos, present) << path;
    EXPECT_EQ(bytes.find("VOKARI_DEV_CA") != std::string::npos, present) << path;
  }
}

}  // namespace
}  // namespace vokari::ui
