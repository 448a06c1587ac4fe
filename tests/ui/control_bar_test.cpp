// The control bar over a shown screen, through the windowless frame driver: where its
// slots and pills go at the width thresholds, chips cut off at the free edge, the
// "Pedir control" states, the erase buttons and the share picker's seeding.

#include <gtest/gtest.h>

#include <variant>

#include "src/ui/control_bar.h"
#include "tests/ui/call_people.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using testkit::person;

// One control bar with the state it draws from, so a test sets a field, runs a frame and reads
// what came out. The local user is person(7) and the shown screen belongs to person(1); the tests
// tell the user's own strokes and screen from others' by these two keys. The defaults describe a
// received 1080p picture, enough for the figures pill when the width allows it.
struct Bar : testkit::ControlBarState {
  explicit Bar(float width) : driver({width, 700}), width(width) {
    shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(person(7)));
    row.name = "Ana";
    row.key = person(1);
    row.shares_screen = row.selected = true;
    row.video_width = 1920;
    row.video_height = 1080;
    row.received_fps = 30;
    row.download_kbps = 2500;
  }
  testkit::FrameDriver driver;
  float width;
  std::shared_ptr<engine::SharedCall> shared;
  // The person whose screen is shown. It is passed by pointer on each frame, so a change made
  // between frames takes effect on the next one.
  engine::ParticipantRow row;
  // Replaces the participant list when not empty; the shown row is then not among the participants
  // unless a test adds it.
  std::vector<engine::ParticipantRow> rows;
  bool sharing = false;
  bool show = true;
  // Grows over all frames and is not emptied between them, so a size of 1 after a click proves
  // that its three frames sent one command together.
  std::vector<engine::CallCommand> out;
  ControlBarResult result;

  // Draws one frame and keeps its result. The default pointer lies outside the window, so no
  // button is hovered when colours are checked.
  void frame(ImVec2 mouse = {-1, -1}, bool down = false) {
    driver.frame(
        [&] {
          // A fixed step, so that nothing timed by it depends on how fast the test runs.
          store.frame_dt = 1.0f / 60;
          // Taken anew on each frame, so strokes added through the lock since the last one are
          // seen. The local pointer also keeps the view alive while the input refers to its call.
          const std::shared_ptr<const engine::CallView> view = shared->view();
          ControlBarApp lent = app();
          std::vector<engine::ParticipantRow> all = rows;
          if (all.empty()) all.push_back(row);
          ControlBarInput in{.bar = {0, 654, width, 700},
                             .mic_open = true,
                             .sharing = sharing,
                             .participants = all,
                             .shown = show ? &row : nullptr,
                             .chat_length = 0,
                             .call = &view->call};
          result = draw_control_bar(lent, in, out);
        },
        mouse, down);
  }
  // Hover, press and release each need a frame of their own, since a click is recognised from the
  // button's change between frames. The position usually comes from item(), so a frame must have
  // been drawn before.
  void click(ImVec2 at) {
    frame(at);
    frame(at, true);
    frame(at);
  }
  // Looks in the last drawn frame; nullopt means that the bar did not report such an item there.
  std::optional<Rect> item(std::string_view word) const {
    for (const auto& i : result.items) {
      if (i.word == word) return i.rect;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view word) const {
    return static_cast<std::size_t>(
        std::count_if(result.items.begin(), result.items.end(), [&](const auto& i) { return i.word == word; }));
  }
  // Searches the last frame's vertices for exactly this colour, alpha included. It tells that
  // something was drawn in the colour, not where, so a test must pick colours that nothing else in
  // the frame uses.
  bool painted(ImU32 colour) const {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawVert& v : list->VtxBuffer) {
        if (v.col == colour) return true;
      }
    }
    return false;
  }
};

TEST(ControlBar, SlotsAndTheFiguresPillAtTheWidthThresholds) {
  // The slots step 41 points leftwards from the hang-up button at 44, which puts the erase slot at
  // 331 and the erase-all slot at 372. The free edge lies 3 points beyond the last slot in use:
  // 334 without erase-all, 375 with it. The figures pill appears when more than 560 points remain
  // between 90, where the chips start, and that edge.
  struct Row {
    float width;
    bool erase_all;
    float x_free_from_right;
    bool figures;
  };
  const Row rows[] = {
      {1000, false, 334, true},  // 666 − 90 = 576 > 560
      {980, false, 334, false},  // 556
      {1100, true, 375, true},   // 725 − 90 = 635
      {1020, true, 375, false},  // 645 − 90 = 555
  };
  for (const Row& r : rows) {
    Bar bar(r.width);
    if (r.erase_all) {
      bar.sharing = true;
      // A stroke by someone else on the user's own shared screen is what brings up the erase-all
      // button.
      bar.shared->lock()->annotations[person(7)].push_back({.points = {1}, .drawer = person(3)});
    }
    bar.frame();
    const float right = r.width;
    EXPECT_EQ(bar.item("colgar2")->left, right - 44);
    EXPECT_EQ(bar.item("completa")->left, right - 85);
    EXPECT_EQ(bar.item("ajustes2")->left, right - 126);
    EXPECT_EQ(bar.item("chat2")->left, right - 167);
    EXPECT_EQ(bar.item("personas2")->left, right - 208);
    EXPECT_EQ(bar.item("pedir")->left, right - 249);
    EXPECT_EQ(bar.item("lapiz")->left, right - 290);
    EXPECT_EQ(bar.item("pedir")->top, 660);
    EXPECT_EQ(bar.item("pedir")->bottom, 694);
    EXPECT_FALSE(bar.item("borrar"));  // reserved, not drawn
    if (r.erase_all) {
      // One slot beyond the erase button's 331, although that button is not drawn: its place is
      // kept, so the others do not move when it appears.
      EXPECT_EQ(bar.item("borrar-todo")->left, right - 372);
    }
    // With the pill drawn, the free edge moves to the pill's left side; without it, the edge stays
    // at the slots.
    EXPECT_EQ(bar.result.x_free, r.figures ? bar.item("cifra")->left : right - r.x_free_from_right) << r.width;
    EXPECT_EQ(bar.item("cifra").has_value(), r.figures) << r.width;
    if (r.figures) {
      EXPECT_EQ(bar.item("cifra")->right, right - r.x_free_from_right - 6);
    }
  }
  EXPECT_EQ(figures_text(Bar(1000).row), "1080p · 30 · 2.5 Mbps");
}

TEST(ControlBar, WithoutAShownScreenEraseAllTakesThePensSlot) {
  Bar bar(1000);
  bar.show = false;
  bar.sharing = true;
  bar.control.pen_mode = true;
  bar.shared->lock()->annotations[person(7)].push_back({.points = {1}, .drawer = person(3)});
  bar.frame();
  // The slot where the pen stands when a screen is shown.
  EXPECT_EQ(bar.item("borrar-todo")->left, 1000 - 290);
  EXPECT_FALSE(bar.item("pedir"));
  EXPECT_FALSE(bar.item("lapiz"));
  // Drawing the bar with no shown screen is enough to leave pen mode; no click is needed.
  EXPECT_FALSE(bar.control.pen_mode);
  bar.click(bar.item("borrar-todo")->centre());
  ASSERT_EQ(bar.out.size(), 1u);
  const auto& clear = std::get<engine::command::ClearAnnotations>(bar.out[0]);
  EXPECT_TRUE(clear.all);
  // The owner is the user, because the strokes lie on the user's own screen, whoever drew them.
  EXPECT_EQ(clear.owner, person(7));
}

TEST(ControlBar, ChipsStopAtTheFirstThatWouldCrossTheFreeEdge) {
  Bar bar(1000);
  bar.row.video_width = 0;  // no figures pill: x_free = right − 334
  for (int i = 0; i < 12; ++i) {
    engine::ParticipantRow r;
    // The long name comes second, so that its width limit and the gap after an ordinary chip are
    // both checked before the row runs out of space.
    r.name = i == 1 ? std::string(300, 'W') : "P" + std::to_string(i);
    r.key = person(static_cast<std::uint8_t>(20 + i));
    bar.rows.push_back(r);
  }
  bar.frame();
  std::vector<Rect> chips;
  for (const auto& i : bar.result.items) {
    if (i.word == "persona") chips.push_back(i.rect);
  }
  ASSERT_GE(chips.size(), 2u);
  EXPECT_EQ(chips[0].left, 90);
  EXPECT_FLOAT_EQ(chips[1].width(), 160);  // a long name is clipped inside a 160-point chip
  EXPECT_EQ(chips[1].left, chips[0].right + 4);
  // The free edge is at 1000 − 334 = 666 and chips keep 8 points away from it, so none may reach
  // past 658.
  EXPECT_LE(chips.back().right, 666 - 8);
  // The first chip's width stands in for that of the chip left out, whose name is about as short.
  EXPECT_GT(chips.back().right + 4 + chips[0].width(), 666 - 8);  // the next one would not fit
  EXPECT_LT(chips.size(), 12u);
}

TEST(ControlBar, AskForControlStates) {
  const ImU32 green = IM_COL32(76, 195, 138, 255), warm = IM_COL32(240, 101, 93, 255);
  {
    Bar bar(1000);
    // A key that is not all zeros marks control as granted.
    bar.row.granted_to_me = {1, 0, 0, 0};
    bar.frame();
    EXPECT_TRUE(bar.painted(green));
    EXPECT_FALSE(bar.painted(warm));
    bar.click(bar.item("pedir")->centre());
    EXPECT_TRUE(bar.out.empty());  // control starts in the image
    bar.control.controlling = true;
    // Redrawn with the pointer away from the button, so the colours checked are not those of a
    // hovered one.
    bar.frame();
    EXPECT_TRUE(bar.painted(warm));
    EXPECT_FALSE(bar.painted(green));
  }
  {
    Bar bar(1000);
    bar.frame();
    EXPECT_FALSE(bar.painted(green));
    bar.click(bar.item("pedir")->centre());
    ASSERT_EQ(bar.out.size(), 1u);
    EXPECT_EQ(std::get<engine::command::RequestControl>(bar.out[0]).person, person(1));
  }
  {
    // Asked and not answered yet: the button is held, and asking again sends nothing.
    const ImU32 held = IM_COL32(57, 59, 64, 255);
    Bar bar(1000);
    bar.frame();
    EXPECT_FALSE(bar.painted(held));
    bar.row.control_asked = true;
    bar.frame();
    EXPECT_TRUE(bar.painted(held));
    bar.click(bar.item("pedir")->centre());
    EXPECT_TRUE(bar.out.empty());
  }
}

TEST(ControlBar, PenTakesTheUsersInkAndEraseMineFollowsTheUsersStrokes) {
  Bar bar(1000);
  bar.frame();
  EXPECT_FALSE(bar.item("borrar"));
  bar.click(bar.item("lapiz")->centre());
  EXPECT_TRUE(bar.control.pen_mode);
  bar.frame();
  EXPECT_TRUE(bar.painted(IM_COL32(255, 69, 58, 255)));  // key byte 7: red
  // Someone else's strokes on the shown screen: no erase button; the user's own: there.
  bar.shared->lock()->annotations[person(1)].push_back({.points = {1}, .drawer = person(1)});
  bar.frame();
  EXPECT_FALSE(bar.item("borrar"));
  // Drawn by the user on the shown person's screen: the map's key is the screen's owner, and the
  // drawer is kept in each stroke.
  bar.shared->lock()->annotations[person(1)].push_back({.points = {1}, .drawer = person(7)});
  bar.frame();
  ASSERT_TRUE(bar.item("borrar"));
  EXPECT_EQ(bar.item("borrar")->left, 1000 - 331);
  // Drops whatever the earlier clicks sent, so the count below covers the erase click alone.
  bar.out.clear();
  bar.click(bar.item("borrar")->centre());
  ASSERT_EQ(bar.out.size(), 1u);
  const auto& clear = std::get<engine::command::ClearAnnotations>(bar.out[0]);
  EXPECT_FALSE(clear.all);
  // The command names the screen's owner, person(1), not the drawer; with `all` false it asks for
  // the user's own strokes.
  EXPECT_EQ(clear.owner, person(1));
}

TEST(ControlBar, SharedSoundPillSpeakerSwitchesTheVolume) {
  for (float volume : {0.0f, 0.4f}) {
    Bar bar(1000);
    bar.row.sends_shared_audio = true;
    bar.row.shared_volume = volume;
    bar.frame();
    ASSERT_TRUE(bar.item("compartido"));
    const Rect pill = *bar.item("compartido");
    EXPECT_EQ(pill.right, bar.item("cifra")->left - 6);
    // 15 points in from the pill's left edge falls on the speaker; the height is the pill's
    // middle.
    bar.click({pill.left + 15, pill.centre().y});
    ASSERT_EQ(bar.out.size(), 1u);
    EXPECT_EQ(std::get<engine::command::SetSharedVolume>(bar.out[0]).gain, volume == 0 ? 1.0f : 0.0f);
  }
}

// Opening the picker during a share selects what is being shared now. A program's sound counts as
// the window's own when its process id equals the window's: 4242 gives ThisWindow, while 77 gives
// App with that id. An input device has no choice of its own here and shows as AllSound.
TEST(ControlBar, SharePickerSeeding) {
  using Mode = engine::SharedAudioMode;
  struct Row {
    const char* what;
    std::optional<picker::ShareChoice> share;
    Mode mode;
    std::uint32_t pid;
    PickerTab tab;
    // Each tab keeps its own sound choice, indexed by 0 for the screen, 1 for the window and 2 for
    // sound only.
    std::size_t audio_tab;
    PickerAudio audio;
  };
  const picker::ShareChoice window{.label = "w", .id = 99, .pid = 4242, .is_window = true};
  const picker::ShareChoice screen{.label = "s", .id = 5, .pid = 0, .is_window = false};
  const Row rows[] = {
      {"window, its own sound", window, Mode::OneProgram, 4242, PickerTab::Window, 1, {PickerAudio::ThisWindow, 0}},
      {"window, another program", window, Mode::OneProgram, 77, PickerTab::Window, 1, {PickerAudio::App, 77}},
      {"window, no sound", window, Mode::None, 0, PickerTab::Window, 1, {PickerAudio::None, 0}},
      {"window, all sound", window, Mode::AllButThis, 0, PickerTab::Window, 1, {PickerAudio::AllSound, 0}},
      {"screen, one program", screen, Mode::OneProgram, 12, PickerTab::Screen, 0, {PickerAudio::App, 12}},
      {"screen, device", screen, Mode::InputDevice, 0, PickerTab::Screen, 0, {PickerAudio::AllSound, 0}},
      {"sound only, program", std::nullopt, Mode::OneProgram, 8, PickerTab::AudioOnly, 2, {PickerAudio::App, 8}},
      {"sound only, all", std::nullopt, Mode::AllButThis, 0, PickerTab::AudioOnly, 2, {PickerAudio::AllSound, 0}},
  };
  for (const Row& r : rows) {
    PickerState p;
    p.tab = PickerTab::Screen;
    engine::SharedCall shared(engine::SharedCallState::initial({}));
    shared.lock()->current_share = r.share;
    shared.lock()->shared_audio_mode = r.mode;
    shared.lock()->shared_audio_pid = r.pid;
    std::vector<engine::CallCommand> out;
    // The view is taken after the three writes, so it holds them, and the temporary lives until
    // the call returns.
    toggle_share_picker(p, shared.view()->call, out);
    EXPECT_TRUE(p.open) << r.what;
    EXPECT_EQ(p.tab, r.tab) << r.what;
    EXPECT_EQ(p.audio[r.audio_tab], r.audio) << r.what;
    if (r.share) {
      // The shared id lands in the field of its own kind; a sound-only share has no id to compare.
      EXPECT_EQ(r.share->is_window ? p.window : p.screen, r.share->id) << r.what;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::get<engine::command::SetPickerOpen>(out[0]).open);
    // The second toggle closes the picker and adds its own command behind the first, hence out[1].
    toggle_share_picker(p, shared.view()->call, out);
    EXPECT_FALSE(p.open);
    EXPECT_FALSE(std::get<engine::command::SetPickerOpen>(out[1]).open);
  }
  // Nothing shared: the picker opens as it was left.
  PickerState p;
  p.tab = PickerTab::Window;
  p.window = 3;
  engine::SharedCall shared(engine::SharedCallState::initial({}));
  std::vector<engine::CallCommand> out;
  toggle_share_picker(p, shared.view()->call, out);
  EXPECT_EQ(p.tab, PickerTab::Window);
  EXPECT_EQ(p.window, 3u);
  // Never set in this test, so this is the window tab's starting choice, left untouched by the
  // opening.
  EXPECT_EQ(p.audio[1], (PickerAudio{PickerAudio::ThisWindow, 0}));
}

}  // namespace
}  // namespace vokari::ui
