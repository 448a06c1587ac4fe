// Sharing a window through the picker in a real call: the client program (its window,
// engine, picker threads and share sender on a private display with openbox) joins a
// headless engine in this process (Ana) through our signalling server and the test media
// server. Beto opens the picker from the bottom bar's "Compartir", takes the Window tab,
// picks a test window of a known colour by its thumbnail and presses "Compartir "; Ana
// receives that window's colour.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>

#include "media/core/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/ui/share_picker.h"
#include "src/ui/text.h"
#include "testing/call_demo/headless_media.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/ui/frame_driver.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/display.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using vokari::testkit::Pixel;

bool near(Pixel p, Pixel want, int tolerance) {
  return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
         std::abs(p.b - want.b) <= tolerance;
}

TEST(SharePickerCall, AWindowChosenInThePickerReachesThePeer) {
  media::media_runtime_set_options(media::testkit::loopback_factory_options());
  vokari::testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  vokari::testkit::MediaServerProcess media_server;
  ASSERT_TRUE(media_server.ok());
  auto setup = test::ServerSetup::make({"localhost"}, {}, nullptr, media_server.url(), media_server.secret());

  // The window to share: orange, on the client's display.
  const Pixel orange{240, 140, 20};
  Display* d = rig.x();
  const Window target = XCreateSimpleWindow(d, DefaultRootWindow(d), 1400, 300, 400, 300, 0, 0,
                                            static_cast<unsigned long>(orange.r) << 16 | orange.g << 8 | orange.b);
  XStoreName(d, target, "Naranja");
  XMapWindow(d, target);
  XSync(d, False);

  // Ana, in this process.
  boost::asio::thread_pool pool(4);
  rt::SystemClock clock(pool.get_executor());
  const proto::Identity ana_id = vokari::testkit::test_identity(1);
  auto ana_shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(ana_id.public_key()));
  auto heard = std::make_shared<vokari::testkit::MixerRecording>();
  engine::EngineInputs in{.identity = ana_id,
                          .server_address = setup->address,
                          .shared = ana_shared,
                          .repaint = {},
                          .mixer = std::make_shared<mixer::Mixer>(),
                          .mic_level = nullptr,
                          .shared_sound_level = nullptr,
                          .audio_choices = std::make_shared<wasapi::AudioChoices>(),
                          .data_folder = "/nonexistent-vokari-folder",
                          .media = vokari::testkit::tone_media(440, heard),
                          .signalling_tls = setup->tls,
                          .second_link_host = "",
                          .shared_monitor = std::make_shared<engine::SharedShareArea>(),
                          .input_injector = nullptr,
                          .pointer_source = nullptr};
  auto ana = std::make_unique<engine::CallEngine>(std::move(in), clock);
  ana->media_join_setup = [&](room::RoomOptions& options, rtc_engine::SessionEnvironment& env) {
    options.rtc_configuration = media::testkit::host_only_config();
    env.signal.extra_ca_pem = {media_server.ca_pem()};
  };
  auto [ana_tx, ana_rx] = rt::make_queue<engine::CallCommand>();
  auto loop =
      rt::spawn(pool.get_executor(), engine::engine_loop(*ana, std::move(ana_rx), engine::LoopOptions{}), "motor");
  auto state = [&] { return *ana_shared->lock(); };
  struct EndAna {
    rt::QueueSender<engine::CallCommand>& tx;
    rt::JoinHandle<void>& loop;
    std::unique_ptr<engine::CallEngine>& engine;
    std::function<engine::SharedCallState()> state;
    ~EndAna() {
      (void)tx.send(engine::command::HangUp{});
      vokari::testkit::eventually([&] { return state().phase == engine::CallPhase::Idle; }, 30s);
      tx.reset();
      vokari::testkit::eventually([&] { return loop.finished(); }, 30s);
      engine.reset();
    }
  } end_ana{ana_tx, loop, ana, state};
  (void)ana_tx.send(engine::command::OpenRoom{.name = "Ana"});
  ASSERT_TRUE(vokari::testkit::eventually([&] { return state().phase == engine::CallPhase::InCall; }, 30s));
  const std::string link = state().invite_link;

  // Beto: the client program, joining at once.
  const auto home = std::filesystem::temp_directory_path() / ("vokari-selector-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "appdata");
  std::ofstream(home / "ca.pem") << setup->ca->cert_pem();
  std::ofstream(home / "media-ca.pem") << media_server.ca_pem();
  const pid_t client = fork();
  if (client == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("XDG_DATA_HOME", (home / "appdata").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("VOKARI_TEST_MEDIA_CA", (home / "media-ca.pem").c_str(), 1);
    setenv("VOKARI_TEST_JOIN_AS", "Beto", 1);
    execl(VOKARI_HARNESS_PATH, VOKARI_HARNESS_PATH, setup->address.c_str(), (home / "ca.pem").c_str(), link.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  struct EndClient {
    pid_t pid;
    std::filesystem::path home;
    ~EndClient() {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
      std::filesystem::remove_all(home);
    }
  } end_client{client, home};
  const auto window = rig.wait_window("Vokari", client);
  ASSERT_TRUE(window);
  auto at = [&](float x, float y) {
    const auto b = rig.box(*window);
    return rig.pixel(b.x + static_cast<int>(x), b.y + static_cast<int>(y));
  };
  auto fail_picture = [&](const char* name) {
    const std::string path = std::filesystem::temp_directory_path() / (std::string("vokari-selector-") + name + ".png");
    rig.save_png(path);
    return path;
  };

  ASSERT_TRUE(vokari::testkit::eventually([&] { return !state().knocking.empty(); }, 60s))
      << "the client did not knock";
  const engine::PersonKey beto = state().knocking.front().key;
  (void)ana_tx.send(engine::command::AdmitPerson{beto});
  ASSERT_TRUE(vokari::testkit::eventually(
      [&] {
        for (const auto& r : state().participants)
          if (r.key == beto && r.in_media_room) return true;
        return false;
      },
      60s));
  ASSERT_TRUE(rig.focus(*window));

  // The tabs' places, measured with the program's fonts.
  float window_tab = 0, window_left = 0;
  {
    testkit::FrameDriver fonts;
    const float screen_w = line_width(medium_font(14), 14, "Pantalla") + 20;
    const float window_w = line_width(medium_font(14), 14, "Ventana") + 20;
    window_left = 10 + screen_w + 4;
    window_tab = window_left + window_w / 2;
  }

  // The bottom bar's "Compartir" opens the picker over the stage (0, 48)–(1180, 672).
  const Pixel chosen_tab{57, 59, 64};
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] {
        return at(164, 706) == Pixel{241, 241, 242};
      },
      30s))
      << fail_picture("barra");
  ASSERT_TRUE(rig.click(*window, 226, 706));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) == chosen_tab; }, 20s)) << fail_picture("abierto");
  ASSERT_TRUE(rig.click(*window, window_tab, 73));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(window_left + 3, 73) == chosen_tab; }, 20s))
      << fail_picture("pestana");

  // The orange window's thumbnail, among the first cells.
  const PickerGrid grid = picker_grid(true, 1180, 513, 0, 1);
  std::optional<ImVec2> cell;
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] {
        for (std::size_t i = 0; i < 8 && !cell; ++i) {
          const ImVec2 c = picker_cell_rect(grid, {0, 99}, i).centre();
          if (near(at(c.x, c.y), orange, 2)) cell = c;
        }
        return cell.has_value();
      },
      30s))
      << fail_picture("miniaturas");
  ASSERT_TRUE(rig.click(*window, cell->x, cell->y));
  // "Compartir " in the bottom bar of the picker.
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] {
        return at(1180 - 160, 642) == Pixel{241, 241, 242};
      },
      10s))
      << fail_picture("elegida");
  ASSERT_TRUE(rig.click(*window, 1180 - 90, 642));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) != chosen_tab; }, 10s)) << "the picker stayed open";

  // Ana receives the orange window.
  std::optional<vokari::testkit::RgbaPicture> seen;
  const bool orange_arrived = vokari::testkit::eventually(
      [&] {
        for (const auto& r : state().participants) {
          if (r.key != beto || !r.frame_slot) continue;
          seen = vokari::testkit::latest_frame(r.frame_slot);
          if (!seen || seen->width < 100) return false;
          const auto c = seen->at(seen->width / 2, seen->height / 2);
          return near({c.r, c.g, c.b}, orange, 24);
        }
        return false;
      },
      60s);
  EXPECT_TRUE(orange_arrived) << "Ana saw "
                              << (seen ? std::to_string(seen->width) + "x" + std::to_string(seen->height) : "nothing")
                              << "; " << fail_picture("compartido");
  XDestroyWindow(d, target);
  XSync(d, False);
}

}  // namespace
}  // namespace vokari::ui
