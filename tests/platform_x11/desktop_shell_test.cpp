// The tray and hot keys on a test X server: keys typed with xdotool reach the shell that
// grabbed them (also with Caps Lock or Num Lock on), a key another client holds is left to
// it, and the icon docks with a tray manager played by the test, with its clicks and menu.

#include "platform/x11/desktop_shell.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/build_paths.h"
#include "tests/support/shell_events.h"
#include "tests/support/x_display_suite.h"
#include "tests/support/x_tray_manager.h"
#include "tests/support/x_window.h"

#include <X11/Xutil.h>

extern char** environ;

namespace vokari::platform {
namespace {

using testkit::eventually;

// Runs xdotool with the arguments on the test display; true when it succeeded.
bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using EventLog = testkit::ShellEventLog;
using testkit::TrayManager;

const std::vector<HotKeySpec> kKeys{{1, kModControl | kModAlt, 0xffc9},
                                    {2, kModControl | kModShift, 'm'},
                                    {3, kModControl | kModShift, 's'},
                                    {4, kModControl | kModShift, 'e'},
                                    {5, kModControl | kModShift, 'h'}};

class DesktopShellTest : public ::testing::Test {
 protected:
  // The server resets whenever its last client leaves; one connection held for the whole
  // suite keeps it from resetting between the tests.
  static void SetUpTestSuite() {
    display_ = new testkit::XDisplay(false);
    if (display_->ok()) keeper_ = XOpenDisplay(display_->name().c_str());
  }
  static void TearDownTestSuite() {
    if (keeper_ != nullptr) XCloseDisplay(keeper_);
    keeper_ = nullptr;
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(display_->ok());
    shell_ = x11_desktop_shell(display_->name());
    ASSERT_TRUE(shell_);
  }
  static testkit::XDisplay* display_;
  static Display* keeper_;
  std::unique_ptr<DesktopShell> shell_;
  testkit::XTestLimit x_calls_;
};
testkit::XDisplay* DesktopShellTest::display_ = nullptr;
Display* DesktopShellTest::keeper_ = nullptr;

TEST_F(DesktopShellTest, EachHotKeyArrivesOnceAlsoWithTheLockKeysOn) {
  // The X server keeps Ctrl+Alt+F12 for itself (its console switch) and never delivers it;
  // the grab is still made, and Ctrl+Alt+K shows that the Alt modifier is grabbed right.
  std::vector<HotKeySpec> keys = kKeys;
  keys.push_back({6, kModControl | kModAlt, 'k'});
  EXPECT_TRUE(shell_->register_hot_keys(keys).empty());
  EventLog log(*shell_);
  std::size_t n = 0;
  for (const auto& [chord, id] : std::vector<std::pair<std::string, int>>{
           {"ctrl+alt+k", 6}, {"ctrl+shift+m", 2}, {"ctrl+shift+s", 3}, {"ctrl+shift+e", 4}, {"ctrl+shift+h", 5}}) {
    ASSERT_TRUE(xdotool({"key", chord}));
    ASSERT_TRUE(log.has(++n)) << chord;
    EXPECT_EQ(log.events().back(), ShellEvent{HotKeyPressed{id}}) << chord;
  }
  // A chord that is no hot key, and a hot key with a modifier too many, reach nobody here.
  ASSERT_TRUE(xdotool({"key", "ctrl+m", "ctrl+shift+alt+m"}));
  for (const auto& [lock, chord, id] : std::vector<std::tuple<std::string, std::string, int>>{
           {"Num_Lock", "ctrl+shift+s", 3}, {"Caps_Lock", "ctrl+shift+h", 5}}) {
    ASSERT_TRUE(xdotool({"key", lock}));
    ASSERT_TRUE(xdotool({"key", chord}));
    ASSERT_TRUE(log.has(++n)) << lock;
    EXPECT_EQ(log.events().back(), ShellEvent{HotKeyPressed{id}}) << lock;
    ASSERT_TRUE(xdotool({"key", lock}));  // off again
  }
  EXPECT_EQ(log.events().size(), n);
}

TEST_F(DesktopShellTest, AKeyAnotherProgramHoldsIsLeftToItAndTheOthersStillWork) {
  auto other = x11_desktop_shell(display_->name());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->register_hot_keys(std::vector<HotKeySpec>{{7, kModControl | kModShift, 'm'}}).empty());

  EXPECT_EQ(shell_->register_hot_keys(kKeys), std::vector<int>{2});
  EventLog log(*shell_);
  EventLog other_log(*other);
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+m"}));
  ASSERT_TRUE(other_log.has(1));
  EXPECT_EQ(other_log.events()[0], ShellEvent{HotKeyPressed{7}});
  // With Num Lock on the key still goes to its holder: no half of it was kept here.
  ASSERT_TRUE(xdotool({"key", "Num_Lock", "ctrl+shift+m", "Num_Lock"}));
  ASSERT_TRUE(other_log.has(2));
  for (const char* chord : {"ctrl+shift+s", "ctrl+shift+e", "ctrl+shift+h"}) {
    ASSERT_TRUE(xdotool({"key", chord}));
  }
  ASSERT_TRUE(log.has(3));
  const std::vector<ShellEvent> expected{HotKeyPressed{3}, HotKeyPressed{4}, HotKeyPressed{5}};
  EXPECT_EQ(log.events(), expected) << "the held key never arrived here";
}

TEST_F(DesktopShellTest, AHeldKeyDoesNotRepeat) {
  ASSERT_TRUE(shell_->register_hot_keys(kKeys).empty());
  EventLog log(*shell_);
  ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+m"}));
  ASSERT_TRUE(log.has(1));
  // Long past the server's auto-repeat delay (660 ms) and several of its repeats.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(xdotool({"keyup", "ctrl+shift+m"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+s"}));
  ASSERT_TRUE(log.has(2));
  const std::vector<ShellEvent> expected{HotKeyPressed{2}, HotKeyPressed{3}};
  EXPECT_EQ(log.events(), expected);
}

TEST_F(DesktopShellTest, TheIconDocksAndReportsItsClicksAndTheMenuItsChoice) {
  EXPECT_FALSE(shell_->add_tray_icon("Vokari", {})) << "no notification area yet";

  TrayManager tray(display_->name());
  ASSERT_TRUE(shell_->add_tray_icon("Vokari", {}));
  const Window icon = tray.next_dock_request();
  ASSERT_NE(icon, 0u);
  EXPECT_EQ(tray.xembed_info(icon), (std::vector<long>{0, 1})) << "XEmbed version 0, mapped";
  tray.embed(icon);

  // The menu opens at the pointer (here 110, 110): items 26 pixels high, 180 wide.
  struct Case {
    int x, y;
    std::optional<std::size_t> choice;
  };
  for (const Case c : {Case{400, 300, std::nullopt}, Case{150, 120, 0}, Case{150, 140, 1}}) {
    ASSERT_TRUE(xdotool({"mousemove", "110", "110"}));
    std::optional<std::size_t> chosen{99};
    std::thread menu([&] { chosen = shell_->popup_menu({"Abrir Vokari", "Salir"}); });
    const bool shown = eventually([&] { return tray.menu_shown(); });
    if (shown) xdotool({"mousemove", std::to_string(c.x), std::to_string(c.y), "click", "1"});
    if (!shown) shell_->stop();
    menu.join();
    ASSERT_TRUE(shown);
    EXPECT_EQ(chosen, c.choice) << c.x << "," << c.y;
  }
  // The menu in the program's dark palette, the row under the pointer lighter (the menu's
  // inside starts at 111, 111, within its one-pixel border), its labels in the face it
  // was given: smoothed, so some of their pixels lie between the text's colour and the
  // row's (the server's bitmap font has none).
  {
    std::ifstream file(VOKARI_MENU_FACE, std::ios::binary);
    const std::vector<std::uint8_t> face((std::istreambuf_iterator<char>(file)), {});
    ASSERT_GT(face.size(), 10000u);
    shell_->set_menu_face(face, 15.0f);
    ASSERT_TRUE(xdotool({"mousemove", "110", "110"}));
    std::thread menu([&] { (void)shell_->popup_menu({"Abrir Vokari", "Salir"}); });
    const bool shown = eventually([&] { return tray.menu_shown(); });
    const std::array<int, 3> background{28, 29, 31}, hover{57, 59, 64}, text{237, 237, 238};
    if (shown) {
      xdotool({"mousemove", "150", "145"});  // over the second row
      EXPECT_TRUE(eventually([&] { return tray.pixel(114, 145) == hover && tray.pixel(114, 118) == background; }))
          << tray.pixel(114, 145)[0] << " " << tray.pixel(114, 118)[0];
      int text_pixels = 0, between = 0;
      for (int y = 111; y < 137; ++y) {
        for (int x = 121; x < 200; ++x) {
          const auto p = tray.pixel(x, y);
          if (p == text) ++text_pixels;
          if (p[0] > background[0] && p[0] < text[0] && p[0] == p[1]) ++between;
        }
      }
      EXPECT_GT(text_pixels + between, 30) << "no label drawn";
      EXPECT_GT(between, 10) << "the label is not smoothed: not the face given";
      xdotool({"mousemove", "400", "300", "click", "1"});
    } else {
      shell_->stop();
    }
    menu.join();
    ASSERT_TRUE(shown);
  }
  // Last, as the log stops the shell when it ends.
  {
    EventLog log(*shell_);
    const std::string id = std::to_string(icon);
    ASSERT_TRUE(xdotool({"mousemove", "--window", id, "5", "5", "click", "1"}));
    ASSERT_TRUE(log.has(1));
    ASSERT_TRUE(xdotool({"click", "3"}));
    ASSERT_TRUE(log.has(2));
    EXPECT_EQ(log.events(), (std::vector<ShellEvent>{TrayClick::Left, TrayClick::Right}));
  }

  shell_->remove_tray_icon();
}

// An icon asked for before any notification area exists docks in the first one that
// starts, tells it the size it wants, waits unseen when that area goes, and docks again in
// the next one.
TEST_F(DesktopShellTest, TheIconDocksInAnAreaThatStartsLaterAndTellsItsSize) {
  EXPECT_FALSE(shell_->add_tray_icon("Vokari", {})) << "no notification area yet";
  // The shell serves its events, as the tray thread does; the shell serves one thread, so
  // this one calls it again only once that thread has ended.
  std::optional<EventLog> log(std::in_place, *shell_);
  Window icon = 0;
  {
    TrayManager first(display_->name());
    icon = first.next_dock_request();
    ASSERT_NE(icon, 0u) << "no dock request after the area announced itself";
    const XSizeHints hints = first.size_hints(icon);
    EXPECT_TRUE((hints.flags & PMinSize) != 0 && (hints.flags & PBaseSize) != 0) << hints.flags;
    EXPECT_EQ(hints.min_width, 24);
    EXPECT_EQ(hints.min_height, 24);
    EXPECT_EQ(hints.base_width, 24);
    EXPECT_EQ(hints.base_height, 24);
    first.embed(icon);
  }
  // Given back to the root, the icon does not stay there on view. (A window that is gone
  // reads "gone" rather than ending the test program.)
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto state = [&] {
    XWindowAttributes a{};
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(keeper_, icon, &root, &parent, &children, &count) == 0) return std::string("gone");
    if (children != nullptr) XFree(children);
    XGetWindowAttributes(keeper_, icon, &a);
    return std::string(parent == root ? "root" : "area") + (a.map_state == IsViewable ? " shown" : " hidden");
  };
  EXPECT_TRUE(eventually([&] { return state() == "root hidden"; })) << state();
  TrayManager second(display_->name());
  EXPECT_EQ(second.next_dock_request(), icon) << "the icon did not dock in the area that came next";
  log.reset();
  shell_->remove_tray_icon();
  XSetErrorHandler(previous);
}

// Fitting an image into a square: a table of small images and what each pixel becomes.
TEST(FitIcon, EachPixelIsTheMeanOfWhatItCoversWeightedByOpacity) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    int width, height;
    Bytes rgba;
    int side;
    Bytes want;
  };
  const Bytes red{255, 0, 0, 255}, clear_red{255, 0, 0, 0}, blue{0, 0, 255, 255}, none{0, 0, 0, 0};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases{
      {"four into one", 2, 2, cat({red, blue, blue, red}), 1, {128, 0, 128, 255}},
      {"a clear pixel lends no colour", 2, 1, cat({clear_red, blue}), 1, {0, 0, 255, 128}},
      {"wider than high: centred, the rest clear", 2, 1, cat({red, blue}), 2, cat({red, blue, none, none})},
      {"one pixel grown", 1, 1, red, 2, cat({red, red, red, red})},
      {"too few bytes: all clear", 2, 2, cat({red, red, red}), 2, cat({none, none, none, none})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_icon({.width = c.width, .height = c.height, .rgba = c.rgba}, c.side), c.want) << c.name;
  }
}

// The icon's image drawn at the size the area gives it, over the area's own background
// (the test's area is (32, 32, 32) at 100, 100): a 48-pixel image of four quarters inside
// a clear border of 8, the lower right one half opaque.
TEST_F(DesktopShellTest, TheIconShowsItsImageAtTheAreasSizeOverTheAreasBackground) {
  constexpr int kSide = 48;
  std::vector<std::uint8_t> rgba(kSide * kSide * 4, 0);
  const std::array<std::array<std::uint8_t, 4>, 4> quarters{
      {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 255, 128}}};
  for (int y = 8; y < 40; ++y) {
    for (int x = 8; x < 40; ++x) {
      const auto& q = quarters[(y >= 24 ? 2 : 0) + (x >= 24 ? 1 : 0)];
      std::copy(q.begin(), q.end(), rgba.begin() + (y * kSide + x) * 4);
    }
  }
  TrayManager tray(display_->name());
  ASSERT_TRUE(shell_->add_tray_icon("Vokari", {.width = kSide, .height = kSide, .rgba = rgba}));
  const Window icon = tray.next_dock_request();
  ASSERT_NE(icon, 0u);
  EventLog log(*shell_);  // the shell draws while it serves its events
  tray.embed(icon);

  using Rgb = std::array<int, 3>;
  const Rgb background{32, 32, 32}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, half_blue{16, 16, 144};
  struct Point {
    int x, y;
    Rgb want;
  };
  auto shows = [&](const std::vector<Point>& points) {
    return eventually([&] {
      return std::all_of(points.begin(), points.end(),
                         [&](const Point& p) { return tray.pixel(100 + p.x, 100 + p.y) == p.want; });
    });
  };
  auto describe = [&](const std::vector<Point>& points) {
    std::string out;
    for (const Point& p : points) {
      const Rgb got = tray.pixel(100 + p.x, 100 + p.y);
      out += std::to_string(p.x) + "," + std::to_string(p.y) + ": " + std::to_string(got[0]) + " " +
             std::to_string(got[1]) + " " + std::to_string(got[2]) + "\n";
    }
    return out;
  };
  // At 24 pixels, the default: the border 4 wide, each quarter 8.
  const std::vector<Point> small{{1, 1, background},  {22, 12, background}, {4, 4, red},         {11, 11, red},
                                 {12, 4, green},      {19, 11, green},      {4, 12, blue},       {11, 19, blue},
                                 {12, 12, half_blue}, {19, 19, half_blue},  {20, 20, background}};
  EXPECT_TRUE(shows(small)) << describe(small);
  // 48 × 32: a square of 32 in the middle, the border a third smaller than at 48.
  tray.resize(icon, 48, 32);
  const std::vector<Point> wide{{4, 16, background},     {8 + 4, 4, background}, {8 + 7, 7, red},
                                {8 + 15, 15, red},       {8 + 16, 7, green},     {8 + 16, 16, half_blue},
                                {8 + 25, 25, half_blue}, {44, 16, background}};
  EXPECT_TRUE(shows(wide)) << describe(wide);
  // An area that makes the icon as large as X allows gets a bounded drawing, and the icon
  // still draws when it is made small again.
  tray.resize(icon, 30000, 30000);
  tray.resize(icon, 24, 24);
  EXPECT_TRUE(shows(small)) << describe(small);
}

}  // namespace
}  // namespace vokari::platform
