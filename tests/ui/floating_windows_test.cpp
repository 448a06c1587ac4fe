// The floating windows of the program's own window, under openbox and (but for one case)
// xcompmgr: the sharing toolbar, the notices and requests, and the ink over the user's own
// shared screen. The call record is written by the test in place of the engine, and the
// window's commands are read from its queue; a plain window of one colour covering the
// screen takes the focus, so the main window is in the background.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/x11/x11_input.h"
#include "src/engine/share_media.h"
#include "src/engine/share_sender.h"
#include "src/ui/palette.h"
#include "tests/ui/floating_rig.h"
// After the program's headers (Xlib's macros).
#include <X11/Xatom.h>

#include "tests/support/window_icon_probe.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using vokari::testkit::DisplayRig;
using vokari::testkit::Pixel;
using vokari::testkit::wait_until;
using vokari::testkit::WindowBox;

constexpr Pixel kCover{200, 40, 160};

engine::PersonKey person(std::uint8_t n) {
  engine::PersonKey k{};
  k.fill(n);
  return k;
}

std::vector<engine::ParticipantRow> people(std::size_t n) {
  std::vector<engine::ParticipantRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].name = "Persona " + std::to_string(i + 1);
    rows[i].key = person(static_cast<std::uint8_t>(0x40 + i));
  }
  return rows;
}

// The whole list (a window manager's _NET_SUPPORTED holds a hundred atoms or so).
std::vector<Atom> atoms(Display* d, Window w, const char* property) {
  const auto limit = vokari::testkit::x_round_trip("a window's atom list");
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 4096, False, XA_ATOM, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    const auto* a = reinterpret_cast<const unsigned long*>(data);
    out.assign(a, a + items);
    XFree(data);
  }
  EXPECT_EQ(after, 0u) << property << " is longer than read";
  return out;
}

bool has_atom(Display* d, Window w, const char* property, const char* atom) {
  const auto list = atoms(d, w, property);
  return std::find(list.begin(), list.end(), XInternAtom(d, atom, False)) != list.end();
}

bool excluded_from_capture(Display* d, Window w) {
  const auto limit = vokari::testkit::x_round_trip("_VOKARI_CAPTURE_EXCLUDED");
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, w, XInternAtom(d, "_VOKARI_CAPTURE_EXCLUDED", False), 0, 1, False,
                                        XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
                     data != nullptr && items == 1 && *reinterpret_cast<long*>(data) == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// The window's _NET_WM_ICON is the program's own PNG, pixel for pixel.
bool carries_the_programs_icon(Display* d, Window w) {
  const auto limit = vokari::testkit::x_round_trip("_NET_WM_ICON");
  const auto png = host::decode_icon_png(host::embedded_icon_png());
  const auto carried = vokari::testkit::window_icon_property(d, w);
  return png && carried && *carried == vokari::testkit::icon_property_of(*png);
}

Window active_window(Display* d) {
  const auto limit = vokari::testkit::x_round_trip("_NET_ACTIVE_WINDOW");
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (items == 1) w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return w;
}

template <class T>
std::vector<T> commands_of(std::vector<engine::CallCommand> commands) {
  std::vector<T> out;
  for (auto& c : commands)
    if (auto* t = std::get_if<T>(&c)) out.push_back(*t);
  return out;
}

// The window's place and size as xwininfo reports them (absolute upper-left corner).
WindowBox xwininfo(Window w) {
  WindowBox b{-1, -1, -1, -1};
  const std::string command = "xwininfo -id " + std::to_string(w);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return b;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::sscanf(line, "  Absolute upper-left X: %d", &b.x);
    std::sscanf(line, "  Absolute upper-left Y: %d", &b.y);
    std::sscanf(line, "  Width: %d", &b.width);
    std::sscanf(line, "  Height: %d", &b.height);
  }
  pclose(out);
  return b;
}

bool same_box(const WindowBox& a, const WindowBox& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

class Floating : public ::testing::Test {
 protected:
  void make(bool compositor, bool window_manager = true) {
    rig_.emplace(DisplayRig::Options{.window_manager = window_manager, .compositor = compositor, .sound = false});
    ASSERT_TRUE(rig_->ok());
    app_.emplace();
    ASSERT_TRUE(app_->ok());
    main_ = rig_->wait_window("Vokari", getpid());
    ASSERT_TRUE(main_);
    cover_.emplace(*rig_, kCover);
  }
  void TearDown() override {
    if (HasFailure() && rig_ && rig_->ok()) {
      std::fprintf(stderr, "screen saved to %s\n", rig_->picture("fallo").c_str());
    }
    cover_.reset();
    app_.reset();
    rig_.reset();
  }
  // A call of `n` other people in which the user shares a screen.
  void sharing_call(std::size_t n) {
    auto st = app_->shared().lock();
    st->phase = engine::CallPhase::InCall;
    st->participants = people(n);
    st->sharing_target = 1;
  }
  // The cover takes the focus, and the window's frame has seen it go (events that come
  // while the window is in front make no cards).
  bool background() {
    // Without a window manager nobody answers an activation: the focus is set directly.
    const bool focused = has_window_manager() ? cover_->take_focus()
                                              : rig_->xdotool({"windowfocus", "--sync", std::to_string(cover_->id())});
    if (!focused) return false;
    return wait_until([&] { return !app_->on_window([](ClientApp& a, host::Host&) { return a.facts.in_front; }); },
                      20s);
  }
  bool has_window_manager() {
    Display* d = rig_->x();
    const auto limit = vokari::testkit::x_round_trip("_NET_SUPPORTING_WM_CHECK");
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                          1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
                       data != nullptr && items == 1;
    if (data != nullptr) XFree(data);
    return found;
  }
  std::optional<Window> wait_for(const std::string& title) { return rig_->wait_window(title, getpid(), 30s); }
  // The program's connection has taken in what the X server sent it until the call (input
  // given before, the window manager's answers), the program has then run at least `n`
  // whole frames, so what it makes of all that is done (a window opened or not, a click
  // taken), and the X server has done what those frames asked of it: a check that
  // something does not happen looks only after the program had its chance, however slow
  // the machine.
  void frames_pass(int n = 3) {
    const auto program_sync = [this](ClientApp&, host::Host&) {
      const auto limit = vokari::testkit::x_round_trip("the program's own XSync");
      return XSync(static_cast<Display*>(app_->main_window().native_display()), False);
    };
    app_->on_window(program_sync);
    for (int i = 0; i < n; ++i) app_->on_window([](ClientApp&, host::Host&) { return 0; });
    app_->on_window(program_sync);
  }
  // As above, and the window manager has handled what the program's windows asked of it (a
  // map, a move, the focus a new window may take), and the program in turn what the
  // manager did.
  bool settled() {
    frames_pass();
    const bool answered = rig_->window_manager_round_trip();
    frames_pass(1);
    return answered;
  }
  bool gone(const std::string& title) {
    return wait_until([&] { return !rig_->find_window(title, getpid()); }, 30s);
  }
  bool box_becomes(Window w, WindowBox want) {
    return wait_until([&] { return same_box(rig_->box(w), want); }, 20s);
  }
  bool xwininfo_becomes(Window w, WindowBox want) {
    return wait_until([&] { return same_box(xwininfo(w), want); }, 20s);
  }
  // A drag of `w` with the first button from the root point (x, y) by (dx, dy), in steps.
  // The window manager's move begins only once the program has had its frame after the
  // press and the manager its request: until the window follows a nudge of the pointer,
  // no travel is made that only the program would see.
  bool drag(Window w, int x, int y, int dx, int dy) {
    if (!rig_->move_pointer(x, y) || !rig_->xdotool({"mousedown", "1"})) return false;
    const WindowBox start = rig_->box(w);
    // The window follows a nudge made once the move runs; one made before is not seen by
    // the manager, so the pointer goes back and nudges again.
    const bool follows = wait_until(
        [&] {
          if (!rig_->move_pointer(x + 1, y)) return false;
          if (wait_until([&] { return rig_->box(w).x == start.x + 1; }, 2s)) return true;
          // Back, and nudged again once the program has had the way back.
          if (!rig_->move_pointer(x, y)) return false;
          frames_pass(1);
          return false;
        },
        60s);
    if (!follows) return false;
    // Each step is taken before the next: the window stands where the pointer put it.
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
      if (!rig_->move_pointer(x + dx * i / kSteps, y + dy * i / kSteps)) return false;
      const WindowBox want{start.x + dx * i / kSteps, start.y + dy * i / kSteps, start.width, start.height};
      if (!box_becomes(w, want)) {
        ADD_FAILURE() << "the window did not follow step " << i << " of the drag: " << describe(w);
        return false;
      }
    }
    return rig_->xdotool({"mouseup", "1"});
  }
  std::string describe(Window w) {
    const WindowBox b = xwininfo(w);
    return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" +
           std::to_string(b.y);
  }
  void shot(const std::string& name) { rig_->keep_picture(name); }

  std::optional<DisplayRig> rig_;
  std::optional<testkit::FloatingRig> app_;
  std::optional<Window> main_;
  std::optional<testkit::CoverWindow> cover_;
};

TEST_F(Floating, ToolbarFloatsWithoutTakingTheFocusAndItsButtonsAct) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  Display* d = rig_->x();
  sharing_call(8);
  // In front, the program shows no toolbar. (The window manager may give the focus to the
  // cover when it maps; the program is brought to the front first.)
  ASSERT_TRUE(rig_->focus(*main_));
  ASSERT_TRUE(wait_until([&] { return app_->on_window([](ClientApp& a, host::Host&) { return a.facts.in_front; }); }));
  frames_pass();
  EXPECT_FALSE(rig_->find_window("Vokari barra", getpid()));
  ASSERT_TRUE(background());

  // 510 + 28 × 4 points wide, centred on the 1920-pixel monitor, 10 from its top.
  auto bar = wait_for("Vokari barra");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(box_becomes(*bar, {649, 10, 622, 44})) << describe(*bar);
  // (The window exists unmapped for a moment before its type and state are set.)
  EXPECT_TRUE(wait_until([&] { return excluded_from_capture(d, *bar); }));
  EXPECT_TRUE(has_atom(d, *bar, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has_atom(d, *bar, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_atom(d, *bar, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_TRUE(carries_the_programs_icon(d, *bar));
  // The focus stays where it was.
  ASSERT_TRUE(settled());
  EXPECT_EQ(active_window(d), cover_->id());
  // The panel's colour inside, the live dot at its place.
  EXPECT_TRUE(wait_until([&] { return rig_->pixel(649 + 300, 10 + 2) == Pixel{28, 29, 31}; }));
  shot("barra");
  // "Vista previa" explains itself left of the three right-hand buttons (the bar has no room
  // below them), padded, leaving "Colgar" in view.
  ASSERT_TRUE(rig_->move_pointer(649 + 622 - 21, 10 + 22));
  EXPECT_TRUE(wait_until([&] { return rig_->pixel(649 + 622 - 105 - 6 - 4, 10 + 22) == Pixel{43, 44, 48}; }));
  EXPECT_NE(rig_->pixel(649 + 622 - 55, 10 + 22), (Pixel{43, 44, 48}));
  shot("consejo");

  // "b-prev" opens the preview: 204 high.
  ASSERT_TRUE(rig_->click(*bar, 622 - 21, 22));
  EXPECT_TRUE(box_becomes(*bar, {649, 10, 622, 204})) << describe(*bar);
  EXPECT_TRUE(wait_until([&] { return rig_->pixel(649 + 20, 10 + 60) == Pixel{0, 0, 0}; }));
  shot("vista");
  EXPECT_NE(active_window(d), *main_);

  // "b-abrir" brings the main window forward; the toolbar then closes.
  ASSERT_TRUE(rig_->click(*bar, 622 - 89, 22));
  EXPECT_TRUE(wait_until([&] { return active_window(d) == *main_; }));
  EXPECT_TRUE(gone("Vokari barra"));

  // Back in the background: a new window, kept out of captures again, at the same place.
  ASSERT_TRUE(background());
  bar = wait_for("Vokari barra");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(box_becomes(*bar, {649, 10, 622, 204})) << describe(*bar);
  EXPECT_TRUE(wait_until([&] { return excluded_from_capture(d, *bar); }));
  (void)app_->take_commands();

  // "b-colgar" hangs up and closes the picker and the side panel.
  app_->on_window([](ClientApp& a, host::Host&) {
    a.picker.open = true;
    a.side_tab = 2;
    return 0;
  });
  ASSERT_TRUE(rig_->click(*bar, 622 - 55, 22));
  std::vector<engine::CallCommand> sent;
  EXPECT_TRUE(wait_until([&] {
    auto more = app_->take_commands();
    sent.insert(sent.end(), more.begin(), more.end());
    return !commands_of<engine::command::HangUp>(sent).empty();
  }));
  EXPECT_TRUE(app_->on_window([](ClientApp& a, host::Host&) { return !a.picker.open && a.side_tab == 0; }));
}

TEST_F(Floating, NoticesStackAtTheBottomRightAndTheirButtonsAnswer) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  Display* d = rig_->x();
  {
    auto st = app_->shared().lock();
    st->phase = engine::CallPhase::InCall;
    st->knocking = {{person(1), 11, "Ana"}, {person(2), 12, "Carla"}};
    st->participants = people(1);
  }
  ASSERT_TRUE(background());
  app_->shared().lock()->ui_events.push_back(engine::ui_event::ControlRequest{"Dora", person(3)});

  // Two people asking to come in and one control request: 3 × 96 high, 14 from the right
  // edge and 66 above the bottom.
  auto notices = wait_for("Vokari avisos");
  ASSERT_TRUE(notices);
  EXPECT_TRUE(box_becomes(*notices, {1566, 1080 - 288 - 66, 340, 288})) << describe(*notices);
  EXPECT_TRUE(wait_until([&] { return excluded_from_capture(d, *notices); }));
  EXPECT_TRUE(has_atom(d, *notices, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has_atom(d, *notices, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(carries_the_programs_icon(d, *notices));
  ASSERT_TRUE(settled());
  EXPECT_EQ(active_window(d), cover_->id());
  shot("avisos");
  (void)app_->take_commands();

  // "Admitir" of the first person, "Dar ratón" of the request.
  ASSERT_TRUE(rig_->click(*notices, 99, 71));
  std::vector<engine::CallCommand> sent;
  auto collect = [&] {
    auto more = app_->take_commands();
    sent.insert(sent.end(), more.begin(), more.end());
  };
  EXPECT_TRUE(wait_until([&] {
    collect();
    return !commands_of<engine::command::AdmitPerson>(sent).empty();
  }));
  ASSERT_EQ(commands_of<engine::command::AdmitPerson>(sent).size(), 1u);
  EXPECT_EQ(commands_of<engine::command::AdmitPerson>(sent)[0].person, person(1));
  ASSERT_TRUE(rig_->click(*notices, 102, 192 + 71));
  // The grants the window sent, once it has sent one.
  auto grants_sent = [&] {
    EXPECT_TRUE(wait_until([&] {
      collect();
      return !commands_of<engine::command::GrantControl>(sent).empty();
    }));
    return commands_of<engine::command::GrantControl>(sent);
  };
  const auto grants = grants_sent();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].person, person(3));
  EXPECT_EQ(grants[0].flags, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  // The request's card is gone; the people stay until the engine takes them off the list.
  EXPECT_TRUE(box_becomes(*notices, {1566, 1080 - 192 - 66, 340, 192})) << describe(*notices);

  // A chat message's card opens the Chat tab and brings the main window forward.
  app_->shared().lock()->ui_events.push_back(engine::ui_event::Message{"Eva", "hola"});
  EXPECT_TRUE(box_becomes(*notices, {1566, 1080 - 254 - 66, 340, 254})) << describe(*notices);
  ASSERT_TRUE(rig_->click(*notices, 200, 192 + 31));
  EXPECT_TRUE(wait_until([&] { return active_window(d) == *main_; }));
  EXPECT_EQ(app_->on_window([](ClientApp& a, host::Host&) { return a.side_tab; }), 2);
  EXPECT_TRUE(gone("Vokari avisos")) << "the people still knocking show only while the window is behind";

  // A control request from a name of 64 KiB of format directives and broken UTF-8 (a card
  // that does not expire): drawn as it is, cut 10 points before the window's right edge.
  std::string title;
  while (title.size() < 65536) title += "%s%n\xff\xfeWW##";
  ASSERT_TRUE(background());
  app_->shared().lock()->ui_events.push_back(engine::ui_event::ControlRequest{title, person(4)});
  notices = wait_for("Vokari avisos");
  ASSERT_TRUE(notices);
  EXPECT_TRUE(box_becomes(*notices, {1566, 1080 - 288 - 66, 340, 288})) << describe(*notices);
  auto bright = [&](int x, int w) {
    const WindowBox b = rig_->box(*notices);
    const auto row = rig_->grab(b.x + x, b.y + 192 + 12, w, 14);
    return std::count_if(row.begin(), row.end(), [](std::uint32_t v) { return (v >> 16 & 0xff) > 120; });
  };
  // (A new window shows white for a moment before its first frames.)
  EXPECT_TRUE(wait_until([&] { return bright(300, 28) > 5 && bright(331, 8) == 0; }))
      << "the title is drawn past its clip, or not up to it: " << bright(300, 28) << " " << bright(331, 8);
  shot("titulo");

  // Its "No" answers with no permission, so the asker's button stops waiting.
  collect();
  sent.clear();
  ASSERT_TRUE(rig_->click(*notices, 184, 192 + 71));
  const auto refusals = grants_sent();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].person, person(4));
  EXPECT_EQ(refusals[0].flags, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(Floating, ManyKnocksKeepTheNoticesOnTheScreenWithACountOfTheRest) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  {
    auto st = app_->shared().lock();
    st->phase = engine::CallPhase::InCall;
    for (std::uint8_t i = 0; i < 12; ++i) st->knocking.push_back({person(i + 1), i, "P" + std::to_string(i)});
  }
  ASSERT_TRUE(background());
  auto notices = wait_for("Vokari avisos");
  ASSERT_TRUE(notices);
  // Ten people fit above the "+N" line (the other two): the window stays
  // below 8 points from the top of the screen and within its height less 74.
  EXPECT_TRUE(box_becomes(*notices, {1566, 1080 - (960 + 28) - 66, 340, 960 + 28})) << describe(*notices);
  const WindowBox b = rig_->box(*notices);
  EXPECT_GE(b.y, 8);
  EXPECT_LE(b.height, 1080 - 74);
  // The "+2" line's text shows in its row.
  const auto row = rig_->grab(b.x + 14, b.y + 960 + 4, 40, 20);
  EXPECT_GT(std::count_if(row.begin(), row.end(), [](std::uint32_t v) { return (v >> 16 & 0xff) > 100; }), 5);
  shot("muchos");
}

TEST_F(Floating, InkOverTheOwnScreenIsTransparentAndClickThroughAndClosesWhenCleared) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  Display* d = rig_->x();
  sharing_call(1);
  app_->share_area().set({.left = 100, .top = 100, .width = 800, .height = 600});
  ASSERT_TRUE(background());
  {
    auto st = app_->shared().lock();
    engine::AnnotationStroke stroke;
    stroke.points = {0x8000u << 16 | 0x4000u, 0x8000u << 16 | 0xc000u};  // across the middle
    stroke.colour = 7;                                                   // red
    stroke.drawer = person(0x40);
    st->annotations[st->own_key] = {stroke};
  }
  auto ink = wait_for("Vokari anotaciones");
  ASSERT_TRUE(ink);
  EXPECT_TRUE(box_becomes(*ink, {100, 100, 800, 600})) << describe(*ink);
  EXPECT_TRUE(wait_until([&] { return excluded_from_capture(d, *ink); }));
  EXPECT_TRUE(has_atom(d, *ink, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(carries_the_programs_icon(d, *ink));
  // On the line: the palette's red; beside it: the window below.
  EXPECT_TRUE(wait_until([&] { return rig_->pixel(500, 400) == Pixel{255, 69, 58}; })) << rig_->pixel(500, 400);
  EXPECT_EQ(rig_->pixel(500, 430), kCover);
  EXPECT_EQ(rig_->pixel(150, 150), kCover);
  shot("tinta");
  // A click on the overlay reaches the window below.
  (void)cover_->clicked();
  ASSERT_TRUE(rig_->move_pointer(500, 430));
  ASSERT_TRUE(rig_->xdotool({"click", "1"}));
  EXPECT_TRUE(wait_until([&] { return cover_->clicked(); }));
  // Cleared strokes close it.
  app_->shared().lock()->annotations.clear();
  EXPECT_TRUE(gone("Vokari anotaciones"));
}

// The luma planes of the frames a screen share sends, as the product's sender makes them
// from our capture of the display with the product's own-window masking.
class SentScreen {
 public:
  explicit SentScreen(const std::string& display) {
    in_.choice = {"Pantalla 1", 0, 0, false, false};
    in_.stop = std::make_shared<std::atomic<bool>>(false);
    in_.share_active = std::make_shared<std::atomic<bool>>(true);
    in_.hardware_encoding = std::make_shared<std::atomic<bool>>(false);
    in_.configured_fps = std::make_shared<std::atomic<std::uint32_t>>(30);
    in_.area = std::make_shared<engine::SharedShareArea>();
    in_.area_generation = in_.area->begin_share();
    in_.own_windows = platform::x11_own_window_finder(platform::program_windows({}), display);
    in_.reports = std::make_shared<Reports>();
    in_.video = video_;
    in_.capturers = engine::display_capturers(display);
    thread_ = engine::start_share_sender(in_);
  }
  ~SentScreen() {
    in_.stop->store(true);
    thread_.join();
  }
  // The luma of the first frame sent after the call, at root point (x, y) for each point;
  // empty when no frame came within 30 s.
  std::vector<int> luma_at(const std::vector<std::pair<int, int>>& points) {
    const std::size_t seen = video_->count();
    std::vector<int> out;
    wait_until(
        [&] {
          const auto frame = video_->latest(seen);
          if (!frame) return false;
          for (const auto& [x, y] : points) {
            out.push_back(x < frame->width && y < frame->height ? frame->y[y * frame->width + x] : -1);
          }
          return true;
        },
        30s);
    return out;
  }

 private:
  struct Reports final : engine::ShareReports {
    void set_status(const std::string&) override {}
    void set_preview(const engine::ShareSelfPreview&) override {}
    void share_failed(const std::string&) override {}
    void set_encoder_name(const std::string&) override {}
    void encoder_failed(const std::string&) override {}
  };
  struct Luma {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y;
  };
  struct Video final : engine::ShareVideoOutput {
    void push_raw(const media::I420VideoFrame& f) override {
      const media::I420Planes planes = f.buffer.planes();
      const std::uint32_t stride = f.buffer.strides().y;
      Luma l{static_cast<int>(f.buffer.width()), static_cast<int>(f.buffer.height()), {}};
      for (std::uint32_t row = 0; row < f.buffer.height(); ++row) {
        l.y.insert(l.y.end(), planes.y.begin() + row * stride, planes.y.begin() + row * stride + f.buffer.width());
      }
      std::lock_guard lock(mutex);
      last = std::move(l);
      ++frames;
    }
    void push(const hwenc::EncodedPacket&, std::uint32_t, std::uint32_t) override {}
    std::optional<std::uint32_t> bitrate_target() override { return std::nullopt; }
    bool take_keyframe_request() override { return false; }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return frames;
    }
    std::optional<Luma> latest(std::size_t after) {
      std::lock_guard lock(mutex);
      if (frames <= after) return std::nullopt;
      return last;
    }
    std::mutex mutex;
    Luma last;
    std::size_t frames = 0;
  };
  std::shared_ptr<Video> video_ = std::make_shared<Video>();
  engine::ShareSenderInputs in_;
  std::thread thread_;
};

TEST_F(Floating, AScreenShareShowsWhatLiesUnderTheInkAndMasksTheProgramsOtherWindows) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  sharing_call(1);
  const engine::ShareArea area{.left = 1240, .top = 200, .width = 640, .height = 600};
  app_->share_area().set(area);
  ASSERT_TRUE(background());
  {
    auto st = app_->shared().lock();
    engine::AnnotationStroke stroke;
    stroke.points = {0x8000u << 16 | 0x4000u, 0x8000u << 16 | 0xc000u};  // across the middle
    stroke.colour = 7;
    stroke.drawer = person(0x40);
    st->annotations[st->own_key] = {stroke};
  }
  auto ink = wait_for("Vokari anotaciones");
  ASSERT_TRUE(ink);
  ASSERT_TRUE(box_becomes(*ink, {area.left, area.top, area.width, area.height})) << describe(*ink);
  auto toolbar = wait_for("Vokari barra");
  ASSERT_TRUE(toolbar);
  const int ink_y = area.top + area.height / 2;
  ASSERT_TRUE(wait_until([&] { return rig_->pixel(area.left + area.width / 2, ink_y) == Pixel{255, 69, 58}; }));

  // Points under the ink window, away from its stroke and from the program's other
  // windows (their frames included).
  const WindowBox main_box = rig_->box(*main_);
  const WindowBox bar = rig_->box(*toolbar);
  auto clear_of = [](const WindowBox& b, int x, int y) {
    return x < b.x - 40 || x >= b.x + b.width + 40 || y < b.y - 60 || y >= b.y + b.height + 40;
  };
  std::vector<std::pair<int, int>> under_ink;
  for (int x = area.left + 20; x < area.left + area.width; x += 100) {
    for (int y : {area.top + 40, ink_y - 60, ink_y + 60, area.top + area.height - 40}) {
      if (clear_of(main_box, x, y) && clear_of(bar, x, y)) under_ink.emplace_back(x, y);
    }
  }
  ASSERT_GE(under_ink.size(), 4u);
  for (const auto& [x, y] : under_ink) ASSERT_EQ(rig_->pixel(x, y), kCover) << x << "," << y;
  std::vector<std::pair<int, int>> points = under_ink;
  points.emplace_back(bar.x + bar.width / 2, bar.y + bar.height / 2);

  SentScreen sent(rig_->name());
  const std::vector<int> luma = sent.luma_at(points);
  ASSERT_EQ(luma.size(), points.size()) << "no frame was sent";
  // The cover's colour (200, 40, 160) is luma 103; black is 16.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    EXPECT_NEAR(luma[i], 103, 8) << points[i].first << "," << points[i].second << " under the ink";
  }
  EXPECT_LT(luma.back(), 32) << "the toolbar is the program's own: blacked out";
}

TEST_F(Floating, WithoutACompositorTheInkStaysClosedAndNothingBlackCoversTheScreen) {
  ASSERT_NO_FATAL_FAILURE(make(false));
  sharing_call(1);
  app_->share_area().set({.left = 100, .top = 100, .width = 800, .height = 600});
  ASSERT_TRUE(background());
  {
    auto st = app_->shared().lock();
    engine::AnnotationStroke stroke;
    stroke.points = {0x8000u << 16 | 0x4000u, 0x8000u << 16 | 0xc000u};
    stroke.drawer = person(0x40);
    st->annotations[st->own_key] = {stroke};
  }
  // The toolbar (opaque) comes; the ink does not.
  ASSERT_TRUE(wait_for("Vokari barra"));
  frames_pass(10);
  EXPECT_FALSE(rig_->find_window("Vokari anotaciones", getpid()));
  EXPECT_EQ(rig_->pixel(300, 250), kCover);
  EXPECT_EQ(rig_->pixel(500, 400), kCover);
}

TEST_F(Floating, AToolbarComingAndGoingAt15HzLeavesNoWindowsOrContextsBehind) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  Display* d = rig_->x();
  sharing_call(3);
  ASSERT_TRUE(background());
  ASSERT_TRUE(wait_for("Vokari barra"));
  app_->shared().lock()->sharing_target.reset();
  ASSERT_TRUE(gone("Vokari barra"));
  ASSERT_TRUE(settled());
  auto top_level = [&] {
    const auto limit = vokari::testkit::x_round_trip("XQueryTree");
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
    if (children) XFree(children);
    return n;
  };
  const unsigned before = top_level();
  int opened = 0;
  for (int i = 0; i < 100; ++i) {
    app_->shared().lock()->sharing_target = 1;
    // At 15 Hz a busy machine may run no frame between a change and the next; every tenth
    // toolbar is waited for, so that whole openings and closings come between the races.
    if (i % 10 == 0) {
      EXPECT_TRUE(wait_for("Vokari barra")) << "the toolbar did not open (" << i << ")";
    } else {
      std::this_thread::sleep_for(33ms);  // the pace is the subject
    }
    opened += rig_->find_window("Vokari barra", getpid()).has_value();
    app_->shared().lock()->sharing_target.reset();
    std::this_thread::sleep_for(33ms);  // the pace is the subject
  }
  EXPECT_GE(opened, 10) << "the toolbar hardly ever opened";
  ASSERT_TRUE(gone("Vokari barra"));
  // A frame that ran late may still open and close the last toolbar: what is left behind
  // is what is still there after it has had time to settle.
  auto open_windows = [&] { return app_->on_window([](ClientApp&, host::Host& h) { return h.open_windows(); }); };
  wait_until([&] { return top_level() == before && open_windows() == 1; }, 10s);
  EXPECT_EQ(top_level(), before);
  EXPECT_EQ(open_windows(), 1);
}

// The toolbar's handle moves the window by the pointer's travel: the window manager's
// move where one offers it, else the program's own; the buttons act at the new place, and
// a toolbar opened again opens at its first place.
TEST_F(Floating, TheToolbarFollowsADragOfItsHandle) {
  struct Case {
    const char* name;
    bool window_manager;
    bool manager_moves;  // _NET_WM_MOVERESIZE offered
  };
  for (const Case c : {Case{"openbox", true, true}, Case{"openbox without its move", true, false},
                       Case{"no window manager", false, false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(make(true, c.window_manager));
    Display* d = rig_->x();
    if (c.window_manager && !c.manager_moves) {
      std::vector<Atom> offered = atoms(d, DefaultRootWindow(d), "_NET_SUPPORTED");
      const auto limit = vokari::testkit::x_round_trip("_NET_SUPPORTED without _NET_WM_MOVERESIZE");
      ASSERT_TRUE(std::erase(offered, XInternAtom(d, "_NET_WM_MOVERESIZE", False)) == 1);
      XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      XSync(d, False);
    }
    sharing_call(8);
    ASSERT_TRUE(background());
    auto bar = wait_for("Vokari barra");
    ASSERT_TRUE(bar);
    ASSERT_TRUE(xwininfo_becomes(*bar, {649, 10, 622, 44})) << describe(*bar);
    EXPECT_TRUE(wait_until([&] { return rig_->pixel(649 + 300, 10 + 2) == Pixel{28, 29, 31}; }));
    // A click on the handle (the button down and up before the program's next frame) moves
    // nothing, also once the pointer goes on.
    ASSERT_TRUE(rig_->move_pointer(649 + 12, 10 + 36));
    ASSERT_TRUE(rig_->xdotool({"mousedown", "1", "mouseup", "1"}));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(rig_->move_pointer(300, 700));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(same_box(xwininfo(*bar), {649, 10, 622, 44})) << describe(*bar);
    // From the handle's left end, below the live dot.
    ASSERT_TRUE(drag(*bar, 649 + 12, 10 + 36, 300, 400)) << describe(*bar);
    EXPECT_TRUE(xwininfo_becomes(*bar, {949, 410, 622, 44})) << describe(*bar);
    // Nothing puts it back, and its panel is drawn there.
    ASSERT_TRUE(settled());
    EXPECT_TRUE(same_box(xwininfo(*bar), {949, 410, 622, 44})) << describe(*bar);
    EXPECT_TRUE(wait_until([&] { return rig_->pixel(949 + 300, 410 + 2) == Pixel{28, 29, 31}; }));
    // The next click on "b-prev" opens the preview at the new place.
    ASSERT_TRUE(rig_->click(*bar, 622 - 21, 22));
    EXPECT_TRUE(xwininfo_becomes(*bar, {949, 410, 622, 204})) << describe(*bar);
    // A second drag from where the first ended.
    ASSERT_TRUE(drag(*bar, 949 + 12, 410 + 36, -200, 100)) << describe(*bar);
    EXPECT_TRUE(xwininfo_becomes(*bar, {749, 510, 622, 204})) << describe(*bar);
    shot(std::string("arrastre-") + (c.window_manager ? "wm" : "sin-wm"));
    // Closed (nothing shared) and opened again: at its first place.
    app_->shared().lock()->sharing_target.reset();
    ASSERT_TRUE(gone("Vokari barra"));
    app_->shared().lock()->sharing_target = 1;
    bar = wait_for("Vokari barra");
    ASSERT_TRUE(bar);
    EXPECT_TRUE(xwininfo_becomes(*bar, {649, 10, 622, 204})) << describe(*bar);
    if (HasFailure()) return;
  }
}

// A window system that opens no further window: the toolbar's and the notices' bodies are
// drawn as panels inside the main window, and no window of theirs appears.
TEST_F(Floating, WithoutFurtherWindowsTheBodiesAreDrawnInsideTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(make(true));
  app_->on_window([](ClientApp&, host::Host& h) {
    h.limit_windows(1);
    return 0;
  });
  sharing_call(8);
  app_->shared().lock()->knocking = {{person(1), 11, "Ana"}};
  // The cover keeps the focus away from a corner of the screen, the main window in sight.
  ASSERT_TRUE(rig_->xdotool({"windowmove", std::to_string(cover_->id()), "1300", "0"}));
  ASSERT_TRUE(rig_->resize(cover_->id(), 600, 150));
  ASSERT_TRUE(background());
  const WindowBox main = rig_->box(*main_);
  ASSERT_EQ(main.width, 1180);
  ASSERT_EQ(main.height, 740);
  auto at = [&](int x, int y) { return rig_->pixel(main.x + x, main.y + y); };
  auto bright = [&](int x, int y, int w, int h) {
    const auto area = rig_->grab(main.x + x, main.y + y, w, h);
    return std::count_if(area.begin(), area.end(), [](std::uint32_t v) { return (v >> 8 & 0xff) > 180; });
  };
  // The border (71, 73, 79), smoothed into its neighbours, within two pixels of column x
  // on row y: lighter than the panels on either side.
  auto edge = [&](int x, int y) {
    const auto row = rig_->grab(main.x + x - 2, main.y + y, 5, 1);
    return std::count_if(row.begin(), row.end(), [](std::uint32_t v) {
             const std::uint32_t green = v >> 8 & 0xff;
             return green >= 45 && green <= 80;
           }) > 0;
  };
  // The toolbar: 622 × 44 centred at the top, its border, "Compartiendo" in it.
  EXPECT_TRUE(wait_until([&] { return edge(279, 30) && edge(900, 30); }));
  EXPECT_EQ(at(279 + 300, 10 + 2), (Pixel{28, 29, 31}));
  EXPECT_GT(bright(279 + 26, 10 + 14, 80, 16), 20);
  // The notices: 340 × 96 at the bottom right, 14 from the edges, its "Admitir" lit.
  EXPECT_TRUE(wait_until([&] { return edge(826, 680); }));
  EXPECT_GT(bright(826 + 56, 630 + 58, 86, 26), 500);
  shot("dentro");
  EXPECT_FALSE(rig_->find_window("Vokari barra", getpid()));
  EXPECT_FALSE(rig_->find_window("Vokari avisos", getpid()));
  EXPECT_EQ(app_->on_window([](ClientApp&, host::Host& h) { return h.open_windows(); }), 1);
}

// The home screen in front with a silent microphone draws nothing; a level that starts
// moving wakes it without any input and is drawn at the meter's pace, never faster; once
// the level rests again the frames stop.
TEST_F(Floating, AHomeAtRestDrawsNothingAndAMovingMeterWakesItAtItsPace) {
  ASSERT_NO_FATAL_FAILURE(make(/*compositor=*/false));
  // The cover came last and has the focus: the main window is brought to the front.
  ASSERT_TRUE(rig_->focus(*main_));
  ASSERT_TRUE(wait_until([&] { return app_->on_window([](ClientApp& a, host::Host&) { return a.facts.in_front; }); }));
  const auto level = app_->on_window([](ClientApp& a, host::Host&) { return a.mic_level; });
  ASSERT_TRUE(level);
  // frames_drawn is read from this thread: the window only counts them.
  const auto frames = [&] { return app_->main_window().frames_drawn(); };
  // At rest: the last frame asked for no other (no animation, nothing paced), only to look
  // at the resting level; the loop then draws nothing until input or a moving level.
  const auto rests = [&] {
    return wait_until(
        [&] {
          return app_->on_window([](ClientApp& a, host::Host&) {
            return !a.hover.animating && !a.hover.paced && a.hover.watched_level == a.mic_level.get();
          });
        },
        30s);
  };
  ASSERT_TRUE(rests()) << "the resting home kept drawing";

  // The level moves for two seconds (a new peak every 10 ms, as the microphone gives).
  std::atomic<bool> speaking{true};
  std::thread microphone([&] {
    for (int i = 0; i < 200 && speaking; ++i) {
      level->store(300 + static_cast<std::uint32_t>(i % 7) * 50);
      std::this_thread::sleep_for(10ms);  // the microphone's pace is the subject
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto at_start = frames();
  EXPECT_TRUE(wait_until([&] { return frames() > at_start + 2; })) << "the moving level never woke the window";
  microphone.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_second = static_cast<double>(frames() - at_start) / seconds;
  // The meter asks for 30 frames a second; a machine that is slow only draws fewer.
  EXPECT_LE(per_second, 40.0) << frames() - at_start << " frames in " << seconds << " s";

  level->store(0);
  EXPECT_TRUE(rests()) << "the frames went on after the level rested";
}

}  // namespace
}  // namespace vokari::ui
