// The update button of the home screen in the client's real window, driven with xdotool:
// a copy of the client (the test harness, built with the tests' update key) in a
// temporary program folder, its updates from the local download host. The offer shows
// "Actualizar a la 0.2.7"; a click turns it into "Actualizando"; a second click while the
// download runs (the host holds it half-way) starts nothing; a download that does not
// match the signed hash shows the error in (240, 101, 93) and leaves the program as it was.

#include <gtest/gtest.h>
#include <imgui.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "src/engine/call_engine.h"
#include "src/main/window_start.h"
#include "src/ui/app.h"
#include "testing/signal_server/test_ca.h"
#include "testing/update_host/update_host.h"
#include "tests/support/build_paths.h"
#include "tests/support/display.h"
#include "tests/update/test_keys.h"

namespace vokari::ui {
namespace {

using testkit::DisplayRig;
using testkit::Pixel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr Pixel kErrorText{240, 101, 93};
// The button at 1180 × 740: (right − 250, top + 8) to (right − 56, top + 44).
constexpr int kButtonLeft = 930, kButtonTop = 8, kButtonRight = 1124, kButtonBottom = 44;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// A temporary folder whose "servidor" serves the offer of 0.2.7, signed with the tests'
// key, and an executable that does not match the hash the offer names.
struct ServedOffer {
  fs::path root;
  explicit ServedOffer(const std::string& name)
      : root(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root / "servidor");
    const std::string body(64 * 1024, 'x');
    const std::string signed_hash = sha256_hex(body + "y");
    std::ofstream(root / "servidor" / "vokari-latest.txt")
        << "0.2.7\n"
        << signed_hash << "\n"
        << update::testing::sign_manifest("0.2.7", signed_hash) << "\n";
    std::ofstream(root / "servidor" / "Vokari.exe") << body;
  }
  ~ServedOffer() { fs::remove_all(root); }
};

// The home screen reads the update record only when it draws, so the update threads of
// the application wake the window after each change: the offer found, and the failure.
// (On the home screen the microphone meter keeps the window drawing, which hides a
// missing wake-up from the window test below; elsewhere nothing would show it.)
TEST(UpdateWake, TheApplicationsUpdateThreadsWakeTheWindowAfterEachChange) {
  ImGuiContext* context = ImGui::CreateContext();
  const ServedOffer served("vokari-actualizar-aviso");
  const fs::path& root = served.root;
  fs::create_directories(root / "datos");
  testkit::TestCa ca;
  testkit::UpdateHost host(ca, root / "servidor");
  // No executable to download: the update fails without writing anything.
  host.set_answer("/Vokari.exe", testkit::HostAnswer::NotFound);

  std::optional<rt::QueueReceiver<engine::CallCommand>> commands;
  shell::EngineSetup setup;
  setup.media = engine::headless_engine_media();
  setup.start_motor = [&](engine::EngineInputs,
                          rt::QueueReceiver<engine::CallCommand> rx) -> std::expected<void, std::string> {
    commands.emplace(std::move(rx));
    return {};
  };
  setup.update_host = update::DownloadHost{.host = "127.0.0.1", .port = host.port(), .extra_ca_pem = {ca.cert_pem()}};
  setup.update_key = update::testing::test_public_key();
  const auto woken = std::make_shared<host::RepaintState>();
  auto app = shell::start_engine({.identity = proto::identity_from_seed({}),
                                  .server_address = "wss://x/ws",
                                  .pending_invite = std::nullopt,
                                  .data_folder = root / "datos"},
                                 std::move(setup), host::RepaintHandle(woken));
  app_first_frame_shown(*app);
  const auto record = [&] {
    std::lock_guard lock(app->update_state->mutex);
    return std::tuple{app->update_state->offer.has_value(), app->update_state->updating, app->update_state->status};
  };

  // "version" found the offer and then woke the window.
  EXPECT_TRUE(testkit::wait_until([&] { return woken->requested.load(); }, 60s)) << "not woken after the check";
  EXPECT_TRUE(std::get<0>(record()));

  // "actualizar", started as the button starts it, failed and then woke the window.
  woken->requested = false;
  {
    std::lock_guard lock(app->update_state->mutex);
    app->update_state->updating = true;
  }
  ASSERT_TRUE(app->start_update);
  app->start_update(app->update_state);
  EXPECT_TRUE(testkit::wait_until([&] { return woken->requested.load(); }, 60s)) << "not woken after the failure";
  const auto [offered, updating, status] = record();
  EXPECT_EQ(host.requests("/Vokari.exe"), 1u);
  EXPECT_TRUE(offered);
  EXPECT_FALSE(updating);
  EXPECT_FALSE(status.empty());

  app.reset();
  ImGui::DestroyContext(context);
}

TEST(UpdateWindow, TheOfferUpdatesOnceAndShowsTheFailure) {
  DisplayRig rig(DisplayRig::Options{.window_manager = true});
  ASSERT_TRUE(rig.ok());
  // The offered version's manifest names a hash the served body does not have.
  const ServedOffer served("vokari-actualizar-ventana");
  const fs::path& root = served.root;
  fs::create_directories(root / "programa");
  fs::create_directories(root / "casa");
  testkit::TestCa ca;
  testkit::UpdateHost host(ca, root / "servidor");
  // The download stops half-way until the test lets it finish.
  host.set_answer("/Vokari.exe", testkit::HostAnswer::Held);
  const fs::path ca_file = root / "ca.pem";
  std::ofstream(ca_file) << ca.cert_pem();

  // The client, a copy in its program folder.
  const fs::path exe = root / "programa" / "Vokari.exe";
  fs::copy_file(VOKARI_HARNESS_PATH, exe);
  const std::string exe_bytes = read_file(exe);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const fs::path home = root / "casa";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "datos").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("VOKARI_TEST_UPDATE_PORT", host.port().c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "wss://127.0.0.1:9/ws", ca_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  const auto window = rig.wait_window("Vokari", pid);
  ASSERT_TRUE(window);
  // In front, the window draws only on input or when told to: what the update threads
  // change must wake it.
  ASSERT_TRUE(rig.focus(*window));

  // The label's extent: the leftmost and rightmost columns of light text in the button.
  // The window manager may still move the window: its place is asked each time.
  const auto label_width = [&] {
    const auto box = rig.box(*window);
    const auto pixels =
        rig.grab(box.x + kButtonLeft, box.y + kButtonTop, kButtonRight - kButtonLeft, kButtonBottom - kButtonTop);
    int first = -1, last = -1;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const int x = static_cast<int>(i % (kButtonRight - kButtonLeft));
      if (((pixels[i] >> 16) & 0xff) < 180) continue;
      if (first < 0 || x < first) first = x;
      last = std::max(last, x);
    }
    return first < 0 ? 0 : last - first;
  };
  // Pixels of text in (240, 101, 93) under the button: the colour laid at least half over
  // the background (the most common colour there), as the text's smoothed edges and thin
  // strokes are drawn. Any other colour does not count.
  const auto error_pixels = [&] {
    const auto box = rig.box(*window);
    const auto pixels = rig.grab(box.x + 590, box.y + 52, 590, 20);
    std::map<std::uint32_t, int> seen;
    for (const auto p : pixels) ++seen[p];
    const std::uint32_t bg = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
                               return a.second < b.second;
                             })->first;
    const auto channel = [](std::uint32_t p, int shift) { return static_cast<double>((p >> shift) & 0xff); };
    const double text[3] = {double{kErrorText.r}, double{kErrorText.g}, double{kErrorText.b}};
    return std::count_if(pixels.begin(), pixels.end(), [&](std::uint32_t p) {
      const double cover = (channel(p, 16) - channel(bg, 16)) / (text[0] - channel(bg, 16));
      if (cover < 0.5 || cover > 1.02) return false;
      for (int c = 1; c < 3; ++c) {
        const int shift = 16 - 8 * c;
        const double expected = channel(bg, shift) + cover * (text[c] - channel(bg, shift));
        if (std::abs(channel(p, shift) - expected) > 4) return false;
      }
      return true;
    });
  };

  // "version" found the offer: "Actualizar a la 0.2.7".
  int offered = 0;
  if (!testkit::wait_until([&] { return (offered = label_width()) > 0; }, 60s)) {
    FAIL() << "no update offer shown; manifest requests: " << host.requests("/vokari-latest.txt") << "; "
           << rig.picture("fallo");
  }
  EXPECT_EQ(host.requests("/vokari-latest.txt"), 1u);
  EXPECT_EQ(error_pixels(), 0);

  const float cx = (kButtonLeft + kButtonRight) / 2.0f, cy = (kButtonTop + kButtonBottom) / 2.0f;
  ASSERT_TRUE(rig.click(*window, cx, cy));
  // The download has begun and is held: "Actualizando" (a shorter label) while it surely runs.
  ASSERT_TRUE(testkit::wait_until([&] { return host.held() == 1; }, 60s)) << "the download did not start";
  int updating = 0;
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        updating = label_width();
        return updating > 0 && updating < offered - 20;
      },
      60s))
      << "the label did not turn into \"Actualizando\" (" << offered << " → " << updating << " columns)";

  // A second click while it runs starts nothing. The pointer still rests on the button
  // (its lighter hover colour); after the click it leaves the window, and the button's
  // resting colour shows the window has taken the click, since it handles input in order.
  const auto button_colour = [&] {
    const auto box = rig.box(*window);
    return rig.grab(box.x + kButtonLeft + 4, box.y + kButtonTop + 18, 1, 1).at(0);
  };
  constexpr std::uint32_t kHovered = 0x393b40, kResting = 0x2b2c30;
  EXPECT_TRUE(testkit::wait_until([&] { return button_colour() == kHovered; }, 60s)) << std::hex << button_colour();
  ASSERT_TRUE(rig.click(*window, cx, cy));
  {
    const auto box = rig.box(*window);
    const bool room_right = box.x + box.width + 20 < 1920;
    ASSERT_TRUE(rig.move_pointer(room_right ? box.x + box.width + 10 : box.x - 10, box.y + 20));
  }
  EXPECT_TRUE(testkit::wait_until([&] { return button_colour() == kResting; }, 60s))
      << "the window did not take the second click: " << std::hex << button_colour();
  EXPECT_EQ(host.held(), 1u) << "downloads running once the second click was taken";
  EXPECT_EQ(host.requests("/Vokari.exe"), 1u) << "manifest requests: " << host.requests("/vokari-latest.txt");
  host.release();

  // The body does not match the signed hash: the error in (240, 101, 93), the offer again,
  // and the program untouched.
  EXPECT_TRUE(testkit::wait_until([&] { return error_pixels() >= 5; }, 60s)) << "no failure text";
  EXPECT_TRUE(testkit::wait_until([&] { return label_width() > offered - 5; }, 60s)) << "the offer did not come back";
  EXPECT_EQ(host.requests("/Vokari.exe"), 1u);
  EXPECT_EQ(read_file(exe), exe_bytes);
  EXPECT_FALSE(fs::exists(root / "programa" / "Vokari.nuevo"));
  if (HasFailure()) std::fprintf(stderr, "screen saved to %s\n", rig.picture("fallo").c_str());
}

}  // namespace
}  // namespace vokari::ui
