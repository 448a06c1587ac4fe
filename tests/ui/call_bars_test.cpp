// The call screen's bars and side panel on their own: each built from its record and a view
// of the call, with no application and no engine. A click sends its command once, on the
// frame the button is released, for the row it belongs to.

#include <gtest/gtest.h>

#include <variant>

#include "src/ui/call_bars.h"
#include "src/ui/side_panel.h"
#include "tests/ui/call_people.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using testkit::FrameDriver;
using testkit::person;
using testkit::row_of;

engine::CallView in_call() {
  engine::CallView view{.call = engine::SharedCallState::initial(person(200))};
  view.call.phase = engine::CallPhase::InCall;
  view.call.invite_link = "vokari://sala/abc";
  return view;
}

// Hover, press and release at `at`, with `draw` drawing the screen each frame and `sent`
// taking what it appended: nothing may be sent before the release.
template <typename Draw, typename Sent>
auto click_and_collect(FrameDriver& driver, Draw&& draw, Sent&& sent, ImVec2 at) {
  driver.frame(draw, at, false);
  EXPECT_TRUE(sent().empty()) << "sent on hover";
  driver.frame(draw, at, true);
  EXPECT_TRUE(sent().empty()) << "sent on press";
  driver.frame(draw, at, false);
  return sent();
}

// The host's and the sharer's buttons on the second of two rows: a request for that row's
// person only, once.
TEST(SidePanelScreen, RowButtonsSendOnceForTheirOwnRow) {
  FrameDriver driver({400, 740});
  SidePanelRecord record;
  AnimationStore hover;
  std::uint8_t tab = 1;
  std::uint64_t chat_seen = 0;
  engine::CallView view = in_call();
  view.call.is_host = true;
  view.call.sharing_target = 1;
  auto beto = row_of(2, "Beto");
  beto.shares_screen = true;
  view.call.participants = {row_of(1, "Ana"), beto};
  std::vector<engine::CallCommand> out;
  auto draw = [&] {
    hover.frame_dt = 1.0f / 60;
    const CallSnapshot call(std::make_shared<const engine::CallView>(view));
    SidePanelApp app{.hover = hover, .record = record, .tab = tab, .chat_seen = chat_seen};
    draw_side_panel(app, call, {0, 0, 318, 740}, out);
  };
  auto sent = [&] { return std::exchange(out, {}); };
  // Rows 158 high from 45: Beto's from 203, the grants at 277, the host's line at 321.
  using engine::command::GrantControl;
  using engine::command::HostRequest;
  using Kind = proto::HostActionKind;
  struct Case {
    const char* button;
    ImVec2 at;
    std::optional<Kind> action;  // none: the keyboard grant
  };
  const Case cases[] = {
      {"Teclado", {128, 291}, std::nullopt},
      {"Silenciar", {56, 335}, Kind::Mute},
      {"Pedir que hable", {160, 335}, Kind::AskToSpeak},
      {"Quitar", {262, 335}, Kind::StopShare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    const auto got = click_and_collect(driver, draw, sent, c.at);
    ASSERT_EQ(got.size(), 1u);
    if (c.action) {
      const auto* request = std::get_if<HostRequest>(&got[0]);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(request->action, *c.action);
      EXPECT_EQ(request->person, beto.key);
    } else {
      const auto* grant = std::get_if<GrantControl>(&got[0]);
      ASSERT_NE(grant, nullptr);
      EXPECT_EQ(grant->flags, (std::array<std::uint8_t, 4>{0, 1, 0, 0}));
      EXPECT_EQ(grant->person, beto.key);
    }
    driver.frame(draw, c.at, false);
    EXPECT_TRUE(sent().empty()) << "sent again after the release";
  }
  EXPECT_EQ(tab, 1);
}

struct TopBarOnly {
  TopBarRecord record;
  AnimationStore hover;
  std::uint8_t side_tab = 0;
  engine::CallView view = in_call();
  FrameFacts facts{.now = Instant{} + std::chrono::hours(5)};
  std::vector<engine::CallCommand> out;
  TopBarResult result;

  std::function<void()> screen() {
    return [this] {
      hover.frame_dt = 1.0f / 60;
      const CallSnapshot call(std::make_shared<const engine::CallView>(view));
      TopBarApp app{.store = hover, .record = record, .side_tab = side_tab, .chat_seen = 0};
      result = draw_top_bar(app, call, {.frame = facts, .x0 = 0, .y0 = 0, .xr = 1180, .height = 48, .seconds = 0}, out);
    };
  }
  std::vector<engine::CallCommand> sent() { return std::exchange(out, {}); }
};

// The gear asks for the settings and a fresh device list once, on the release.
TEST(TopBarScreen, TheGearAsksForTheSettingsOnce) {
  FrameDriver driver({1180, 740});
  TopBarOnly t;
  const ImVec2 gear{1152, 24};
  driver.frame(t.screen(), gear, false);
  driver.frame(t.screen(), gear, true);
  EXPECT_FALSE(t.result.open_settings) << "on press";
  EXPECT_TRUE(t.sent().empty());
  driver.frame(t.screen(), gear, false);
  EXPECT_TRUE(t.result.open_settings);
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine::command::RefreshAudioSettings>(sent[0]));
  driver.frame(t.screen(), gear, false);
  EXPECT_FALSE(t.result.open_settings) << "asked again after the release";
  EXPECT_TRUE(t.sent().empty());
}

// Copying the link stamps the record with the frame's instant (the label counts from it),
// not with another clock's.
TEST(TopBarScreen, CopyingTheLinkTakesTheFramesInstant) {
  FrameDriver driver({1180, 740});
  TopBarOnly t;
  // Alone in the call: the wide button, right of it the fourth slot's edge at 1046.
  driver.click(t.screen(), {980, 24});
  ASSERT_TRUE(t.record.link_copied_at);
  EXPECT_EQ(*t.record.link_copied_at, t.facts.now);
  EXPECT_TRUE(t.sent().empty());
}

struct BottomBarOnly : testkit::ControlBarState {
  BottomBarOnly() {
    side_tab = 2;
    started = Instant{};
  }
  std::shared_ptr<engine::SharedCall> shared =
      std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(person(200)));
  engine::CallView view = in_call();
  std::vector<engine::CallCommand> out;

  std::function<void()> screen() {
    return [this] {
      store.frame_dt = 1.0f / 60;
      const CallSnapshot call(std::make_shared<const engine::CallView>(view));
      ControlBarApp lent = app();
      draw_bottom_bar(lent, call, {0, 672, 1180, 740}, 0, out);
    };
  }
  std::vector<engine::CallCommand> sent() { return std::exchange(out, {}); }
};

// Each button of the compact bar: its command once, on the release; "Colgar" also leaves
// the call's screen state behind.
TEST(BottomBarScreen, EachButtonSendsItsCommandOnceOnRelease) {
  FrameDriver driver({1180, 740});
  struct Case {
    const char* button;
    bool sharing;
    ImVec2 at;
    std::size_t index;  // of the command's alternative
  };
  const Case cases[] = {
      {"Micrófono", false, {80, 706}, engine::CallCommand(engine::command::ToggleMute{}).index()},
      {"Compartir", false, {220, 706}, engine::CallCommand(engine::command::SetPickerOpen{}).index()},
      {"Dejar de compartir", true, {250, 706}, engine::CallCommand(engine::command::StopShare{}).index()},
      {"Cambiar", true, {394, 706}, engine::CallCommand(engine::command::SetPickerOpen{}).index()},
      {"Colgar", false, {1114, 706}, engine::CallCommand(engine::command::HangUp{}).index()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    BottomBarOnly b;
    if (c.sharing) b.view.call.sharing_target = 1;
    b.picker.open = c.index == engine::CallCommand(engine::command::HangUp{}).index();
    const auto got = click_and_collect(
        driver, b.screen(), [&] { return b.sent(); }, c.at);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].index(), c.index);
    driver.frame(b.screen(), c.at, false);
    EXPECT_TRUE(b.sent().empty()) << "sent again after the release";
    if (c.index == engine::CallCommand(engine::command::HangUp{}).index()) {
      EXPECT_FALSE(b.started);
      EXPECT_FALSE(b.picker.open);
      EXPECT_EQ(b.side_tab, 0);
    }
  }
}

}  // namespace
}  // namespace vokari::ui
