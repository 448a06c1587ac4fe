// The tray and hot-key thread on a scripted desktop: what each hot key and each click on
// the icon or its menu turns into.

#include "src/main/tray.h"
#include "src/ui/host/window_icon.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace vokari::shell {
namespace {

using platform::HotKeyPressed;
using platform::ShellEvent;
using platform::TrayClick;

// Plays a list of events and menu answers, and records what the thread did with it.
class ScriptedDesktop final : public platform::DesktopShell {
 public:
  // Every id asked for is recorded, also the refused ones, so `registered` shows what the thread
  // requested and the return value what it did not get.
  std::vector<int> register_hot_keys(std::span<const platform::HotKeySpec> keys) override {
    std::vector<int> refused;
    for (const auto& k : keys) {
      registered.push_back(k.id);
      if (held_elsewhere.contains(k.id)) refused.push_back(k.id);
    }
    return refused;
  }
  // The pixels are copied into an owned vector, so the tests can compare them after the thread has
  // returned.
  bool add_tray_icon(const std::string& tip, const platform::IconPixels& image) override {
    tips.push_back(tip);
    images.push_back({image.width, image.height, std::vector<std::uint8_t>(image.rgba.begin(), image.rgba.end())});
    icon = true;
    return true;
  }
  void remove_tray_icon() override { icon = false; }
  // Takes one answer per opened menu. `front` on an empty deque is undefined, so a script needs an
  // answer for each click that opens the menu; an empty optional stands for a menu closed without
  // a choice.
  std::optional<std::size_t> popup_menu(const std::vector<std::string>& items) override {
    menus.push_back(items);
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // An empty script gives no event, which is how the thread learns that it should end. The tests
  // call `tray_thread` directly on their own thread and rely on this to get control back.
  std::optional<ShellEvent> next_event() override {
    if (events.empty()) return std::nullopt;
    auto e = events.front();
    events.pop_front();
    return e;
  }
  void stop() override { events.clear(); }

  std::set<int> held_elsewhere;
  std::deque<ShellEvent> events;
  std::deque<std::optional<std::size_t>> answers;
  std::vector<int> registered;
  std::vector<std::string> tips;
  std::vector<ui::host::WindowIcon> images;
  std::vector<std::vector<std::string>> menus;
  bool icon = false;
};

// Drains what is already queued without waiting and keeps only the variant index of each command,
// so the tests compare kinds and order but not the fields inside.
std::vector<std::size_t> command_kinds(rt::QueueReceiver<engine::CallCommand>& rx) {
  std::vector<std::size_t> kinds;
  while (auto next = rx.try_take()) {
    if (!*next) break;
    kinds.push_back((**next).index());
  }
  return kinds;
}

// The five known ids give four commands and one request for the window, so `expected` is one
// shorter than `registered`.
TEST(TrayThread, EachHotKeySendsItsCommandOrAsksForTheWindow) {
  ScriptedDesktop desktop;
  desktop.held_elsewhere = {2};
  // The presses are out of numeric order and include 9, which was never registered. A thread that
  // sent commands by position instead of by id would give another sequence.
  desktop.events = {HotKeyPressed{5}, HotKeyPressed{1}, HotKeyPressed{9},
                    HotKeyPressed{3}, HotKeyPressed{2}, HotKeyPressed{4}};
  auto [tx, rx] = rt::make_queue<engine::CallCommand>();
  TrayRequests requests;
  tray_thread(desktop, tx, requests);

  EXPECT_EQ(desktop.registered, (std::vector<int>{1, 2, 3, 4, 5}));
  using engine::CallCommand;
  const std::vector<std::size_t> expected{
      CallCommand(engine::command::HangUp{}).index(), CallCommand(engine::command::CutRemoteControl{}).index(),
      CallCommand(engine::command::StopShare{}).index(), CallCommand(engine::command::ToggleMute{}).index()};
  EXPECT_EQ(command_kinds(rx), expected) << "an unknown id is ignored; a refused key's press still maps";
  EXPECT_TRUE(requests.show.load()) << "Ctrl+Shift+E brings the window forward";
  EXPECT_FALSE(requests.quit.load());
}

TEST(TrayThread, TheIconsClicksAndMenu) {
  struct Case {
    std::vector<ShellEvent> events;
    std::deque<std::optional<std::size_t>> answers;
    bool show, quit;
  };
  // Each case runs on a fresh desktop, queue and request flags, so a flag set by one click cannot
  // leak into the next.
  for (const Case& c : std::vector<Case>{
           {{TrayClick::Left}, {}, true, false},
           {{TrayClick::Right}, {std::nullopt}, false, false},  // clicked outside the menu
           {{TrayClick::Right}, {0}, true, false},
           {{TrayClick::Right}, {1}, false, true},
       }) {
    ScriptedDesktop desktop;
    desktop.events.assign(c.events.begin(), c.events.end());
    desktop.answers = c.answers;
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    TrayRequests requests;
    tray_thread(desktop, tx, requests);
    EXPECT_EQ(requests.show.load(), c.show);
    EXPECT_EQ(requests.quit.load(), c.quit);
    // The icon and its menu speak only through `requests`; nothing may reach the engine's queue
    // from here.
    EXPECT_TRUE(command_kinds(rx).empty());
    EXPECT_EQ(desktop.tips, std::vector<std::string>{"Vokari"});
    // The icon's image is the program's own PNG, as the windows carry it.
    const auto png = ui::host::decode_icon_png(ui::host::embedded_icon_png());
    ASSERT_TRUE(png);
    ASSERT_EQ(desktop.images.size(), 1u);
    EXPECT_EQ(desktop.images[0].width, png->width);
    EXPECT_EQ(desktop.images[0].height, png->height);
    EXPECT_TRUE(desktop.images[0].rgba == png->rgba);
    EXPECT_FALSE(desktop.icon) << "the icon goes when the thread ends";
    // A case with answers is one that opens the menu. The item order matters, since the answers
    // are positions: 0 picks "Abrir Vokari" and 1 picks "Salir".
    if (!c.answers.empty()) {
      ASSERT_EQ(desktop.menus.size(), 1u);
      EXPECT_EQ(desktop.menus[0], (std::vector<std::string>{"Abrir Vokari", "Salir"}));
    }
  }
}

TEST(TrayThread, KeysPressedAfterTheEngineHasGoneAreDropped) {
  ScriptedDesktop desktop;
  desktop.events = {HotKeyPressed{2}, HotKeyPressed{4}};
  auto [tx, rx] = rt::make_queue<engine::CallCommand>();
  // The receiver goes before the thread starts, so the command from one of the two presses has
  // nowhere to go. The thread must carry on past the failed send and still handle the other press,
  // which asks for the window.
  rx.reset();
  TrayRequests requests;
  tray_thread(desktop, tx, requests);
  EXPECT_TRUE(requests.show.load()) << "the window's request still works";
}

}  // namespace
}  // namespace vokari::shell
