// The installer's window on a private display (Xvfb with openbox): the five screens drawn
// in this process with their texts and pixel probes, and the program driven with xdotool
// through an installation, a running client, a read-only folder and "Abrir Vokari".
// Pictures of the screen are left in VOKARI_ARTIFACTS (else the temporary folder) when a
// test fails, and always when VOKARI_SCREENSHOTS names a folder.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <sys/stat.h>

#include <algorithm>

#include "installer/install.h"
#include "installer/window.h"
#include "src/shell/layout.h"
#include "tests/installer/home.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/display.h"
#include "tests/support/window_icon_probe.h"

namespace vokari::installer {
namespace {

namespace fs = std::filesystem;
using testkit::TempHome;
using vokari::testkit::DisplayRig;
using vokari::testkit::Pixel;
using vokari::testkit::read_text;
using vokari::testkit::wait_until;
using vokari::testkit::write_text;

const fs::path kInstaller = VOKARI_INSTALLER_MARCA;
const fs::path kMarca = VOKARI_MARCA_PROGRAM;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

// Points of the 600 × 290 window, the content settled (appear = 1).
constexpr int kPrimaryProbeX = 398, kPrimaryProbeY = 214;      // inside the primary button, off its label
constexpr int kSecondaryProbeX = 296, kSecondaryProbeY = 214;  // inside the secondary button, off its label
constexpr int kBarY = 131;                                     // the progress bar's rows 130..133
constexpr int kLogoX = 45, kLogoY = 42;                        // the first bar of the logo

class InstallerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new DisplayRig({.window_manager = true}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && rig_ != nullptr) {
      if (const char* folder = std::getenv("VOKARI_ARTIFACTS")) {
        rig_->save_png((fs::path(folder) / (std::string("instalador-") + current_name() + ".png")).string());
      } else {
        std::fprintf(stderr, "screen saved to %s\n", rig_->picture("fallo").c_str());
      }
    }
  }
  static std::string current_name() { return testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Saves a picture of the screen under `name` when VOKARI_SCREENSHOTS names a folder.
  static void keep_picture(const std::string& name) {
    if (const char* folder = std::getenv("VOKARI_SCREENSHOTS")) rig_->save_png((fs::path(folder) / name).string());
  }
  static inline DisplayRig* rig_ = nullptr;
};

// The window in this process, drawn frame by frame.
struct InProcessWindow {
  std::unique_ptr<ui::host::Host> host;
  std::unique_ptr<ui::host::HostWindow> window;
  std::unique_ptr<InstallerApp> app;
  std::vector<unsigned char> payload = std::vector<unsigned char>(1000, 7);

  explicit InProcessWindow(InstallPlaces places) {
    host = std::move(*ui::host::Host::create());
    window = std::move(*open_installer_window(*host));
    app = create_installer_app(payload, std::move(places), host->repaint_handle());
  }
  // A new application state in the same window, as a new start would make it.
  void restart(InstallPlaces places) { app = create_installer_app(payload, std::move(places), host->repaint_handle()); }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      host->wait(std::chrono::milliseconds(0));
      host->prepare_fonts(1.0f);
      window->begin_frame();
      update_installer(*app, *host, *window);
      window->end_frame(kClear[0], kClear[1], kClear[2]);
    }
    // The rig reads the screen over a connection of its own: the server has drawn what the
    // frames asked for once a round trip on the window's connection has come back.
    glfwPollEvents();
    const auto limit = vokari::testkit::x_round_trip("the window's XSync");
    XSync(static_cast<Display*>(window->native_display()), False);
  }
};

TEST_F(InstallerWindowTest, TheFiveScreensShowTheirTextsAndColours) {
  ASSERT_TRUE(rig_->ok());
  TempHome h;
  InProcessWindow w(h.places());
  const auto found = rig_->wait_window(std::string(kWindowTitle), ::getpid());
  ASSERT_TRUE(found.has_value());
  // It carries the client's icon, pixel for pixel.
  std::optional<std::vector<unsigned long>> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = vokari::testkit::window_icon_property(rig_->x(), *found)).has_value(); }))
      << "the installer's window has no icon";
  EXPECT_TRUE(*icon == vokari::testkit::icon_property_of(ui::host::load_window_icon(ui::host::embedded_icon_png())));
  // The window cannot be resized.
  EXPECT_EQ(rig_->min_size(*found), (std::pair{kWindowWidth, kWindowHeight}));
  w.app->appear = 1;
  auto at = [&](int x, int y) {
    const auto b = rig_->box(*found);
    return rig_->pixel(b.x + x, b.y + y);
  };
  rig_->move_pointer(0, 0);

  w.frames(3);
  EXPECT_EQ(w.app->shown,
            (std::vector<std::string>{"okari", "Instalar la versión 0.2.6",
                                      "Solo para tu usuario. No pide permisos de administrador.", h.program.string(),
                                      "Crear un acceso en el escritorio", "Instalar"}));
  EXPECT_EQ(at(kLogoX, kLogoY), px(kAccent));
  EXPECT_EQ(at(kLogoX, kLogoY + 11), px(kAccent));
  EXPECT_EQ(at(kLogoX, kLogoY + 22), px(kAccent));
  EXPECT_EQ(at(kLogoX, kLogoY + 6), px(kPanel));
  EXPECT_EQ(at(kPrimaryProbeX, kPrimaryProbeY), px(kAccent));
  EXPECT_EQ(at(kSecondaryProbeX, kSecondaryProbeY), px(kPanel));
  keep_picture("instalador-1-bienvenida.png");

  w.app->screen = InstallerScreen::ClientRunning;
  w.frames(3);
  EXPECT_EQ(w.app->shown,
            (std::vector<std::string>{"okari", "Vokari está abierto",
                                      "Hay que cerrarlo para instalar. Si estás en una llamada, se va a cortar.",
                                      "Cerrar e instalar", "Volver"}));
  EXPECT_EQ(at(kPrimaryProbeX, kPrimaryProbeY), px(kAccent));
  EXPECT_EQ(at(kSecondaryProbeX, kSecondaryProbeY), px(kSecondaryFill));
  keep_picture("instalador-2-abierto.png");

  // Installing, held at 50 %: the bar fills half its width.
  w.app->screen = InstallerScreen::Installing;
  w.app->progress->store(500);
  w.app->displayed = 0.5f;
  w.frames(3);
  EXPECT_EQ(w.app->shown, (std::vector<std::string>{"okari", "Instalando…"}));
  EXPECT_EQ(at(45, kBarY), px(kAccent));
  EXPECT_EQ(at(295, kBarY), px(kAccent));
  EXPECT_EQ(at(305, kBarY), px(kSecondaryHover));
  EXPECT_EQ(at(555, kBarY), px(kSecondaryHover));
  EXPECT_EQ(at(565, kBarY), px(kPanel));
  EXPECT_EQ(at(kPrimaryProbeX, kPrimaryProbeY), px(kPanel));
  keep_picture("instalador-3-instalando.png");

  w.app->screen = InstallerScreen::Done;
  w.frames(3);
  EXPECT_EQ(w.app->shown,
            (std::vector<std::string>{"okari", "Listo", "Vokari ya está en el menú de aplicaciones y en tu escritorio.",
                                      "Abrir Vokari", "Cerrar"}));
  w.app->installed_with_desktop = false;
  w.frames(1);
  EXPECT_EQ(w.app->shown[2], "Vokari ya está en el menú de aplicaciones.");
  keep_picture("instalador-4-listo.png");

  w.app->screen = InstallerScreen::Failed;
  w.app->failure = "No se pudo escribir: Read-only file system";
  w.frames(3);
  EXPECT_EQ(w.app->shown, (std::vector<std::string>{"okari", "No se pudo instalar",
                                                    "No se pudo escribir: Read-only file system", "Reintentar"}));
  EXPECT_EQ(at(kPrimaryProbeX, kPrimaryProbeY), px(kAccent));
  EXPECT_EQ(at(kSecondaryProbeX, kSecondaryProbeY), px(kPanel));
  keep_picture("instalador-5-fallo.png");
}

TEST_F(InstallerWindowTest, TheWelcomeTitleAndButtonFollowTheInstalledVersion) {
  ASSERT_TRUE(rig_->ok());
  TempHome first;
  InProcessWindow w(first.places());
  const auto found = rig_->wait_window(std::string(kWindowTitle), ::getpid());
  ASSERT_TRUE(found.has_value());
  for (const auto& c : testkit::kWelcomeCases) {
    SCOPED_TRACE(c.title);
    TempHome h;
    if (c.installed) {
      ASSERT_FALSE(h.store.set(shell::kUninstallKey, "DisplayVersion", *c.installed));
    }
    w.restart(h.places());
    rig_->move_pointer(0, 0);
    w.app->appear = 1;
    w.frames(3);
    ASSERT_GE(w.app->shown.size(), 6u);
    EXPECT_EQ(w.app->shown[1], c.title);
    EXPECT_EQ(w.app->shown.back(), c.button);
    const auto b = rig_->box(*found);
    EXPECT_EQ(rig_->pixel(b.x + kPrimaryProbeX, b.y + kPrimaryProbeY), px(kAccent));
  }
}

// The program, started in a temporary home on the rig's display.
struct Program {
  pid_t pid = -1;
  Window window = 0;
  ~Program() {
    if (pid > 0 && vokari::testkit::still_running(pid)) {
      ::kill(pid, SIGKILL);
      (void)vokari::testkit::wait_end(pid);
    }
  }
};

enum class Seen : std::uint8_t { Welcome, ClientRunning, Installing, Done, Failed, Unknown };

const char* seen_name(Seen s) {
  static const char* names[] = {"Welcome", "ClientRunning", "Installing", "Done", "Failed", "Unknown"};
  return names[static_cast<int>(s)];
}

class InstallerProgramTest : public InstallerWindowTest {
 protected:
  void start(Program& p, const std::vector<std::string>& args) {
    p.pid = vokari::testkit::spawn(args);
    const auto found = rig_->wait_window(std::string(kWindowTitle), p.pid);
    ASSERT_TRUE(found.has_value());
    p.window = *found;
    rig_->focus(p.window);
    // The content has slid into place (it rises 10 px as it appears, at the pace the program
    // gets): the logo's bars and the primary button stand where a settled screen has them,
    // so clicks land on what they aim at.
    const bool settled = wait_until(
        [&] {
          return at(p, kLogoX, kLogoY) == px(kAccent) && at(p, kLogoX, kLogoY + 6) == px(kPanel) &&
                 at(p, kLogoX, kLogoY + 11) == px(kAccent) && at(p, kLogoX, kLogoY + 22) == px(kAccent) &&
                 at(p, kPrimaryProbeX, kPrimaryProbeY) == px(kAccent);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(settled) << "the content never settled: the logo's column reads " << at(p, kLogoX, kLogoY) << " "
                         << at(p, kLogoX, kLogoY + 6) << " " << at(p, kLogoX, kLogoY + 11) << " "
                         << at(p, kLogoX, kLogoY + 22);
  }
  Pixel at(const Program& p, int x, int y) const {
    const auto b = rig_->box(p.window);
    return rig_->pixel(b.x + x, b.y + y);
  }
  // Which screen shows, from its buttons and the warning colour of its body line.
  Seen seen(const Program& p) const {
    // The pointer stays where the last click left it: a button under it shows its hover
    // colour, or one between the two.
    const auto between = [](Pixel v, Rgb a, Rgb b) {
      const auto in = [](int x, int lo, int hi) { return x >= std::min(lo, hi) && x <= std::max(lo, hi); };
      return in(v.r, a.r, b.r) && in(v.g, a.g, b.g) && in(v.b, a.b, b.b);
    };
    const bool primary = between(at(p, kPrimaryProbeX, kPrimaryProbeY), kAccent, kAccentHover);
    const bool secondary = between(at(p, kSecondaryProbeX, kSecondaryProbeY), kSecondaryFill, kSecondaryHover);
    const bool bar = at(p, 555, kBarY) == px(kSecondaryHover) || at(p, 555, kBarY) == px(kAccent);
    const bool box = at(p, 51, 236) == px(kSecondaryFill);
    if (!primary && bar) return Seen::Installing;
    if (primary && secondary) {
      const auto b = rig_->box(p.window);
      const auto row = rig_->grab(b.x + 40, b.y + 122, 520, 14);
      // The warning line's orange, even where a glyph's edges soften it; the body colour
      // is a cool grey.
      const bool warning = std::ranges::any_of(row, [](std::uint32_t v) { return (v >> 16) > (v & 0xFF) + 40; });
      return warning ? Seen::ClientRunning : Seen::Done;
    }
    if (primary) return box ? Seen::Welcome : Seen::Failed;
    return Seen::Unknown;
  }
  bool wait_seen(const Program& p, Seen wanted) const {
    const bool ok = wait_until([&] { return seen(p) == wanted; }, std::chrono::seconds(30));
    if (!ok) ADD_FAILURE() << "waited for " << seen_name(wanted) << ", saw " << seen_name(seen(p));
    return ok;
  }
  // The toolkit follows the pointer only in the focused window.
  void click(const Program& p, int x, int y) const {
    rig_->focus(p.window);
    ASSERT_TRUE(rig_->click(p.window, x, y));
  }
  void click_primary(const Program& p) const { click(p, 475, 228); }
  void click_secondary(const Program& p) const { click(p, 336, 228); }
  // The right end of the body line's text, in points from the window's left.
  int body_right_end(const Program& p) const {
    const auto b = rig_->box(p.window);
    const auto row = rig_->grab(b.x, b.y + 122, 600, 14);
    int right = -1;
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
      if (row[static_cast<std::size_t>(i)] != 0x0E0F10u) right = std::max(right, i % 600);
    }
    return right;
  }
};

TEST_F(InstallerProgramTest, InstallingShowsProgressThenDoneWithTheDesktopChoice) {
  ASSERT_TRUE(rig_->ok());
  int ends[2] = {};
  for (bool desktop : {true, false}) {
    SCOPED_TRACE(desktop);
    TempHome h;
    if (!desktop) write_text(h.desktop / shell::kShortcutName, "de antes");
    Program p;
    start(p, {kInstaller.string()});
    ASSERT_TRUE(wait_seen(p, Seen::Welcome));
    if (!desktop) {
      click(p, 49, 229);  // the checkbox
      ASSERT_TRUE(wait_until([&] { return at(p, 48, 232) == px(kSecondaryFill); }, std::chrono::seconds(10)));
    }
    click_primary(p);
    ASSERT_TRUE(wait_seen(p, Seen::Done));
    EXPECT_EQ(read_text(h.exe), read_text(kMarca));
    EXPECT_EQ(fs::exists(h.desktop / shell::kShortcutName), desktop);
    ends[desktop ? 0 : 1] = body_right_end(p);
    if (desktop) keep_picture("programa-listo.png");
    click_secondary(p);  // "Cerrar"
    const auto ended = vokari::testkit::wait_end(p.pid);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  }
  // "…en el menú de aplicaciones y en tu escritorio." is the longer line.
  EXPECT_GT(ends[0], ends[1] + 50) << ends[0] << " " << ends[1];
}

TEST_F(InstallerProgramTest, ARunningClientIsNamedThenBackThenClosedAndReplaced) {
  ASSERT_TRUE(rig_->ok());
  TempHome h;
  h.env.set("VOKARI_ESPERA", "1");
  h.env.set("VOKARI_MARCA", std::nullopt);
  fs::create_directories(h.program);
  fs::copy_file(kMarca, h.exe);
  ::chmod(h.exe.c_str(), 0755);
  const pid_t client = vokari::testkit::spawn({h.exe.string()});
  vokari::testkit::wait_exec(client, "Vokari.exe");
  h.env.set("VOKARI_ESPERA", std::nullopt);

  Program p;
  start(p, {kInstaller.string()});
  ASSERT_TRUE(wait_seen(p, Seen::Welcome));
  click_primary(p);
  ASSERT_TRUE(wait_seen(p, Seen::ClientRunning));
  keep_picture("programa-abierto.png");
  click_secondary(p);  // "Volver"
  ASSERT_TRUE(wait_seen(p, Seen::Welcome));
  EXPECT_TRUE(vokari::testkit::still_running(client));
  click_primary(p);
  ASSERT_TRUE(wait_seen(p, Seen::ClientRunning));
  click_primary(p);  // "Cerrar e instalar"
  ASSERT_TRUE(wait_seen(p, Seen::Done));
  const auto ended = vokari::testkit::wait_end(client);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  EXPECT_EQ(read_text(h.exe), read_text(kMarca));
}

TEST_F(InstallerProgramTest, AReadOnlyFolderFailsWithItsMessageAndRetryingAfterTheFixInstalls) {
  ASSERT_TRUE(rig_->ok());
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  TempHome h;
  fs::create_directories(h.program);
  write_text(h.exe, "antiguo");
  const std::string folder = h.program.string();
  Program p;
  // The program folder is read-only in the installer's own mount namespace.
  start(p, {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"", "sh", folder,
            kInstaller.string()});
  ASSERT_TRUE(wait_seen(p, Seen::Welcome));
  click_primary(p);
  ASSERT_TRUE(wait_seen(p, Seen::Failed));
  keep_picture("programa-fallo.png");
  EXPECT_EQ(read_text(h.exe), "antiguo");
  ASSERT_EQ(vokari::testkit::run_program({"nsenter", "-t", std::to_string(p.pid), "-m", "umount", folder}), 0);
  click_primary(p);  // "Reintentar"
  ASSERT_TRUE(wait_seen(p, Seen::Done));
  EXPECT_EQ(read_text(h.exe), read_text(kMarca));
}

TEST_F(InstallerProgramTest, OpenVokariStartsTheInstalledClientAndCloses) {
  ASSERT_TRUE(rig_->ok());
  TempHome h;
  const fs::path marks = h.tmp.path() / "marcas";
  h.env.set("VOKARI_MARCA", marks.string());
  h.env.set("VOKARI_ESPERA", "1");  // the started client stays, with its window
  Program p;
  start(p, {kInstaller.string()});
  ASSERT_TRUE(wait_seen(p, Seen::Welcome));
  click_primary(p);
  ASSERT_TRUE(wait_seen(p, Seen::Done));
  EXPECT_FALSE(fs::exists(marks));  // installing never runs the client
  click_primary(p);                 // "Abrir Vokari"
  const auto ended = vokari::testkit::wait_end(p.pid);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  ASSERT_TRUE(wait_until([&] { return !read_text(marks).empty(); }));
  const pid_t client = std::stoi(read_text(marks));
  EXPECT_EQ(read_text(marks), std::to_string(client) + "\n");  // no arguments
  EXPECT_TRUE(rig_->wait_window("Vokari", client).has_value());
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(client) / "exe"), h.exe);
  ::kill(client, SIGKILL);
}

}  // namespace
}  // namespace vokari::installer
