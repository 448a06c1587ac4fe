// The frame's decisions as tables: zoom, cards with their chime and flash, expiry with a
// fake clock, the floating windows' places and the frame pacing; and the frame step
// itself on an application object without a window.

#include <gtest/gtest.h>

#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "src/main/window_start.h"
#include "src/ui/app.h"
#include "src/ui/frame_rules.h"

namespace vokari::ui {
namespace {

namespace ev = engine::ui_event;
using std::chrono::milliseconds;

// Both numbers of a row matter: width is in points at the current zoom, so the unzoomed width is
// their product, and nullopt means the zoom stays as it is.
TEST(FrameZoom, Rows) {
  struct Row {
    float width, current;
    std::optional<float> expected;
  };
  // The expected values lie on a straight line from 1 at 1500 unzoomed points to 1.35 at 2560,
  // capped at 1.5. For 1600 that is 1 + 100 * 0.35 / 1060 = 1.0330188; for 4000 the line would
  // give 1.825, so the cap decides. In the last row 1000 * 1.2 = 1200 lies below 1500, which gives
  // 1.
  const Row rows[] = {
      {1600, 1.0f, 1.0330188f},
      {1500, 1.0f, std::nullopt},
      {1180, 1.0f, std::nullopt},
      {4000, 1.0f, 1.5f},
      {2560, 1.0f, 1.35f},
      // Shrinking from a zoomed window back below 1500 unzoomed points returns to 1.
      {1000, 1.2f, 1.0f},
  };
  for (const Row& r : rows) {
    const auto got = next_zoom(r.width, r.current);
    // Stops the test on a mismatch, so that *r.expected below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), r.expected.has_value()) << r.width << " at " << r.current;
    if (got) {
      EXPECT_NEAR(*got, *r.expected, 1e-4) << r.width;
    }
  }
  // k 1.34, computed 1.35: the width whose unzoomed points give 1.35 is 2560.
  EXPECT_FALSE(next_zoom(2560.0f / 1.34f, 1.34f).has_value());
  // Again 2560 unzoomed points and a target of 1.35, but 0.03 away from the current zoom instead
  // of 0.01. The small gap is ignored and this one is applied, so the zoom does not shift with
  // tiny differences.
  EXPECT_TRUE(next_zoom(2560.0f / 1.32f, 1.32f).has_value());
}

// One call of take_events: the events of a frame, the window's state and settings, then what must
// come out. The rows fill it by position, so a new field belongs at the end or every row must
// change. `cards` lists the kinds in the order of the events that made them.
struct EventRow {
  const char* name;
  std::vector<engine::UiEvent> events;
  bool in_front;
  Settings settings;
  std::vector<CardKind> cards;
  Chime chime;
  bool flash;
};

// Starts from default settings and sets just these three, so a row depends on nothing else that
// differs from the defaults.
Settings switches(bool aviso, bool sonido, bool parpadeo) {
  Settings s;
  s.aviso = aviso;
  s.sonido = sonido;
  s.parpadeo = parpadeo;
  return s;
}

TEST(FrameEvents, Rows) {
  const engine::PersonKey key{7};
  // The switches act separately: aviso removes cards, sonido the chime, parpadeo the flash. Being
  // in front removes cards and flash but keeps the chime. Where events disagree on the chime, one
  // is chosen for the whole batch: a leave's falling chime wins over three joins, while a knock's
  // rising chime wins over a leave or a host message. Knocks and requests flash; joins, leaves and
  // messages do not.
  const std::vector<EventRow> rows = {
      {"three joined and one left in the background",
       {ev::Joined{"a"}, ev::Joined{"b"}, ev::Joined{"c"}, ev::Left{"d"}},
       false,
       switches(true, true, true),
       {CardKind::Plain, CardKind::Plain, CardKind::Plain, CardKind::Plain},
       Chime::Falling,
       false},
      {"control request in the background",
       {ev::ControlRequest{"a", key}},
       false,
       switches(true, true, true),
       {CardKind::ControlRequest},
       Chime::Rising,
       true},
      {"new knock and a left: rising and a flash, no card for the knock",
       {ev::Knock{"k", key}, ev::Left{"d"}},
       false,
       switches(true, true, true),
       {CardKind::Plain},
       Chime::Rising,
       true},
      {"aviso off: chime and flash but no cards",
       {ev::SpeakRequest{}},
       false,
       switches(false, true, true),
       {},
       Chime::Rising,
       true},
      {"in front: no cards, no flash",
       {ev::ControlRequest{"a", key}},
       true,
       switches(true, true, true),
       {},
       Chime::Rising,
       false},
      {"sonido off: silent",
       {ev::Joined{"a"}},
       false,
       switches(true, false, true),
       {CardKind::Plain},
       Chime::None,
       false},
      {"parpadeo off: no flash",
       {ev::SpeakRequest{}},
       false,
       switches(true, true, false),
       {CardKind::SpeakRequest},
       Chime::Rising,
       false},
      {"message and host message",
       {ev::Message{"t", "x"}, ev::HostMessage{"h"}},
       false,
       switches(true, true, true),
       {CardKind::Message, CardKind::Plain},
       Chime::Falling,
       false},
      {"joined alone: its own chime, no flash",
       {ev::Joined{"a"}},
       false,
       switches(true, true, true),
       {CardKind::Plain},
       Chime::Rising,
       false},
      {"a knock after a host message: the rising chime",
       {ev::HostMessage{"h"}, ev::Knock{"k", key}},
       false,
       switches(true, true, true),
       {CardKind::Plain},
       Chime::Rising,
       true},
      {"knock with sonido off: a flash only",
       {ev::Knock{"k", key}},
       false,
       switches(true, false, true),
       {},
       Chime::None,
       true},
      {"no announcements: nothing", {}, false, switches(true, true, true), {}, Chime::None, false},
      {"new knock in front: chime, no flash",
       {ev::Knock{"k", key}},
       true,
       switches(true, true, true),
       {},
       Chime::Rising,
       false},
  };
  for (const auto& row : rows) {
    std::vector<NoticeCard> cards;
    // Starts away from 0 to show that numbering continues from the caller's counter instead of
    // restarting with each batch.
    std::uint64_t seq = 5;
    const auto out = take_events(row.events, row.in_front, row.settings, Instant{}, cards, seq);
    // Must stop the test on a mismatch: the loop below indexes row.cards with positions taken from
    // cards.
    ASSERT_EQ(cards.size(), row.cards.size()) << row.name;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      EXPECT_EQ(cards[i].kind, row.cards[i]) << row.name;
      EXPECT_EQ(cards[i].sequence, 5 + i) << row.name;
    }
    // The counter moves by cards made, not by events read. A knock and a leave are two events but
    // one card, so it goes from 5 to 6; with aviso off it stays at 5.
    EXPECT_EQ(seq, 5 + cards.size()) << row.name;
    EXPECT_EQ(out.chime, row.chime) << row.name;
    EXPECT_EQ(out.flash, row.flash) << row.name;
  }
}

TEST(FrameEvents, CardTexts) {
  const engine::PersonKey key{1, 2, 3};
  struct Row {
    engine::UiEvent event;
    const char* title;
    const char* text;
  };
  // Events that name a person use that name as the title; the speak request and the host message
  // carry none and fall under a fixed title. Message and HostMessage pass their own text through,
  // the others get a fixed phrase.
  const Row rows[] = {
      {ev::Joined{"Ana"}, "Ana", "entró a la llamada"},
      {ev::Left{"Ana"}, "Ana", "salió de la llamada"},
      {ev::Message{"T", "x"}, "T", "x"},
      {ev::ControlRequest{"Ana", key}, "Ana", "pide control"},
      {ev::SpeakRequest{}, "Anfitrión", "te pide que hables"},
      {ev::HostMessage{"te silenció"}, "Anfitrión", "te silenció"},
  };
  for (const Row& r : rows) {
    const auto n = notice_for(r.event);
    EXPECT_EQ(n.card.title, r.title);
    EXPECT_EQ(n.card.text, r.text);
  }
  // The card keeps the requester's key besides the name, since two people may share a name and an
  // answer has to reach the right one.
  EXPECT_EQ(notice_for(ev::ControlRequest{"Ana", key}).card.peer, key);
}

TEST(FrameEvents, ExpiryWithFakeClock) {
  // All four cards are born at the same instant, so whatever separates them later comes from their
  // kind. Time is passed in as an argument, which lets the test jump hours without sleeping.
  const Instant t0{};
  std::vector<NoticeCard> cards = {{"a", "", t0, 0, CardKind::Plain, {}},
                                   {"b", "", t0, 1, CardKind::Message, {}},
                                   {"c", "", t0, 2, CardKind::ControlRequest, {}},
                                   {"d", "", t0, 3, CardKind::SpeakRequest, {}}};
  expire_cards(cards, t0 + milliseconds(4900));
  EXPECT_EQ(cards.size(), 4u);
  expire_cards(cards, t0 + milliseconds(4999));
  EXPECT_EQ(cards.size(), 4u);
  // The limit is inclusive: at 4999 ms everything is still there, at exactly 5000 ms the Plain and
  // Message cards go.
  expire_cards(cards, t0 + milliseconds(5000));
  ASSERT_EQ(cards.size(), 2u);
  // The survivors keep their order and move to the front.
  EXPECT_EQ(cards[0].title, "c");
  expire_cards(cards, t0 + std::chrono::hours(5));
  EXPECT_EQ(cards.size(), 2u);  // requests never expire
}

TEST(FloatingWindows, Places) {
  const auto toolbar = toolbar_place(8, false, 1920);
  EXPECT_EQ(toolbar.width, 622);
  EXPECT_EQ(toolbar.height, 44);
  // Centred on the monitor: (1920 - 622) / 2 = 649.
  EXPECT_EQ(toolbar.first_x, 649);
  EXPECT_EQ(toolbar.first_y, 10);
  EXPECT_EQ(toolbar_place(2, true, 1920).width, 566);
  EXPECT_EQ(toolbar_place(2, true, 1920).height, 204);

  std::vector<NoticeCard> cards = {{"a", "", {}, 0, CardKind::ControlRequest, {}}};
  const auto notices = notices_place(cards, 2, 1920, 1080);
  ASSERT_TRUE(notices);
  // Two knocks and one control request take 96 each: 3 * 96 = 288.
  EXPECT_EQ(notices->height, 288);
  EXPECT_EQ(notices->width, 340);
  // The window hangs from the bottom right corner, 14 from the right edge and 66 from the bottom,
  // so it grows upwards as entries are added.
  EXPECT_EQ(notices->x, 1920 - 340 - 14);
  EXPECT_EQ(notices->y, 1080 - 288 - 66);
  cards.push_back({"b", "", {}, 1, CardKind::Plain, {}});
  // A plain card is lower than a request, 62 instead of 96. With nobody knocking, only the two
  // cards count.
  EXPECT_EQ(notices_place(cards, 0, 1920, 1080)->height, 96 + 62);
  // With no cards and no knocks there is no window at all, rather than one of height 0.
  EXPECT_FALSE(notices_place({}, 0, 1920, 1080));
}

// Many knocks on a 1080-pixel screen would put the window's top (and its first "Admitir")
// above the screen: it stays at least 8 from the top and at most 1006 high, and what does
// not fit is counted.
TEST(FloatingPlaces, NoticesNeverLeaveTheScreen) {
  const std::vector<NoticeCard> two_cards = {{"a", "", {}, 0, CardKind::ControlRequest, {}},
                                             {"b", "", {}, 1, CardKind::Plain, {}}};
  // `cards` chooses between both cards above and none. In every row shown_knocking + shown_cards +
  // left_out adds up to the knocks plus the cards given.
  struct Row {
    std::size_t knocking;
    bool cards;
    float monitor_height;
    float height;
    std::size_t shown_knocking, shown_cards, left_out;
  };
  // 10 knocks fit exactly (y = 54); the 11th went above the screen; with 9 knocks the plain
  // card no longer fits; a small screen; a screen where only the count fits.
  const Row rows[] = {
      {10, false, 1080, 960, 10, 0, 0},      {11, false, 1080, 960 + 28, 10, 0, 1},
      {12, false, 1080, 960 + 28, 10, 0, 2}, {9, true, 1080, 864 + 96 + 28, 9, 1, 1},
      {16, true, 1080, 960 + 28, 10, 0, 8},  {3, true, 300, 192 + 28, 2, 0, 3},
      {1, false, 100, 28, 0, 0, 1},
  };
  // The room is the monitor's height less 74, that is 66 below and 8 above: 1006 for 1080. Knocks
  // are placed first, then cards, and a line of 28 holds the count of the rest. With 9 knocks and
  // both cards, 864 + 96 = 960 fits but another 62 makes 1022, so the plain card is counted: 960 +
  // 28 = 988. At 300 the room is 226: two knocks and the count take 220, and one knock and two
  // cards are left out.
  for (const Row& r : rows) {
    const auto p = notices_place(r.cards ? two_cards : std::vector<NoticeCard>{}, r.knocking, 1920, r.monitor_height);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->height, r.height) << r.knocking;
    EXPECT_EQ(p->shown_knocking, r.shown_knocking) << r.knocking;
    EXPECT_EQ(p->shown_cards, r.shown_cards) << r.knocking;
    EXPECT_EQ(p->left_out, r.left_out) << r.knocking;
    // On the 100-high screen the usual place would be 100 - 28 - 66 = 6, so the top is held at 8
    // there.
    EXPECT_GE(p->y, 8) << r.knocking;
    // The maximum covers that same screen: its room is just 26, yet the count line still gets its
    // full 28.
    EXPECT_LE(p->height, std::max(28.0f, r.monitor_height - 74)) << r.knocking;
  }
}

TEST(FramePacing, Rows) {
  EXPECT_EQ(next_frame_wait(true, true, false), milliseconds(0));
  // No value means that no timer is due, unlike 0, which asks for the next frame at once.
  EXPECT_EQ(next_frame_wait(true, false, true), std::nullopt);
  // The background paces agree with the table below: 66 ms while sharing, 200 ms otherwise, even
  // if something is animating.
  EXPECT_EQ(next_frame_wait(false, false, true), milliseconds(66));
  EXPECT_EQ(next_frame_wait(false, true, false), milliseconds(200));

  // In front: input first, then animations at once, paced things at their pace, a resting
  // level only looked at; in the background the timers alone.
  struct Row {
    // The facts use named fields, so each row shows just what differs from the default, a window
    // in front with nothing going on.
    FrameWaitFacts facts;
    FrameWait want;
  } rows[] = {
      {{}, {}},
      {{.animating = true, .paced = milliseconds(33), .watching = true}, {.wait = milliseconds(0)}},
      {{.owed = true, .paced = milliseconds(33)}, {.wait = milliseconds(0)}},
      {{.paced = milliseconds(33), .watching = true}, {.wait = milliseconds(33)}},
      {{.watching = true}, {.wait = kLookEvery, .only_to_look = true}},
      {{.in_front = false, .paced = milliseconds(33), .watching = true}, {.wait = milliseconds(200)}},
      {{.in_front = false, .sharing = true, .owed = true}, {.wait = milliseconds(66)}},
  };
  // The rows have no names, so a failure prints the row's index. The subtraction needs r to be a
  // reference into the array; a copy would give a meaningless number.
  for (const auto& r : rows) EXPECT_EQ(plan_frame_wait(r.facts), r.want) << &r - rows;
}

TEST(FramePacing, FramesNeverComeFasterThanTheMonitorRefreshes) {
  using std::chrono::microseconds;
  // One refresh at 60 Hz lasts 16.667 ms and the wait is rounded up to 17, since 16 would let a
  // frame come before the refresh.
  EXPECT_EQ(frame_cap_wait(60, microseconds(0)), milliseconds(17));
  // Time already spent on the frame is taken off: 16.667 - 10 = 6.667, rounded up to 7.
  EXPECT_EQ(frame_cap_wait(60, microseconds(10'000)), milliseconds(7));
  EXPECT_EQ(frame_cap_wait(60, microseconds(16'667)), milliseconds(0));
  EXPECT_EQ(frame_cap_wait(144, microseconds(0)), milliseconds(7));
  // Unknown or absurd rates count as 60 per second.
  for (std::optional<int> hz : {std::optional<int>(), std::optional<int>(0), std::optional<int>(5), std::optional<int>(100'000)})
    EXPECT_EQ(frame_cap_wait(hz, microseconds(0)), milliseconds(17));
}

// An application object without a window or engine thread: its queue's receiver is
// held (or dropped) by the test.
struct TestApp {
  ClientApp app;
  // Optional so that a test can drop the receiver in the middle and see how the application acts
  // once nobody reads its commands.
  std::optional<rt::QueueReceiver<engine::CallCommand>> receiver;
  TestApp() {
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    app.commands = tx;
    receiver.emplace(std::move(rx));
    app.shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial({}));
    app.mixer = std::make_shared<mixer::Mixer>();
    app.tray_requests = std::make_shared<WindowRequests>();
    // Marked as done so that tests on other subjects get no title bar request; the title bar test
    // sets it back to false.
    app.title_bar_done = true;
  }
};

TEST(FrameStep, CardsLiveUntilFrontOrCallEnd) {
  TestApp t;
  {
    // The guard lives in its own block so that the state is unlocked before frame_housekeeping
    // works on it.
    auto st = t.app.shared->lock();
    st->phase = engine::CallPhase::InCall;
    st->ui_events.push_back(ev::ControlRequest{"Ana", {}});
    st->sharing_target = 5;
    st->participants.resize(8);
  }
  FrameInput in;
  // Without focus the window counts as being in the background, which is what lets the request
  // below make a card and a flash.
  in.focused = false;
  in.now = Instant{} + std::chrono::hours(1);
  auto out = frame_housekeeping(t.app, in, 1.0f);
  EXPECT_EQ(out.chime, Chime::Rising);
  EXPECT_TRUE(out.flash);
  ASSERT_EQ(t.app.notices.size(), 1u);
  ASSERT_TRUE(t.app.toolbar_wanted);
  // The same place as toolbar_place(8, false, 1920) gives, here reached from the eight
  // participants in the shared state.
  EXPECT_EQ(t.app.toolbar_pos->first, 649);
  ASSERT_TRUE(t.app.notices_wanted);
  // A single control request and no knocks: one entry of 96.
  EXPECT_EQ(t.app.notices_wanted->height, 96);
  // The events were taken: a second frame chimes no more.
  in.now += std::chrono::minutes(1);
  out = frame_housekeeping(t.app, in, 1.0f);
  EXPECT_EQ(out.chime, Chime::None);
  // A minute is far beyond the 5 seconds of a plain card; this one stays because it is a request.
  EXPECT_EQ(t.app.notices.size(), 1u);
  // Hanging up: the next frame removes every card and closes the floating windows.
  t.app.toolbar_shown = t.app.notices_shown = true;
  t.app.shared->lock()->phase = engine::CallPhase::Idle;
  frame_housekeeping(t.app, in, 1.0f);
  EXPECT_TRUE(t.app.notices.empty());
  EXPECT_FALSE(t.app.toolbar_wanted);
  EXPECT_FALSE(t.app.toolbar_shown);
  EXPECT_FALSE(t.app.notices_shown);
}

// The dark title bar needs a display connection of its own: it waits for the second
// frame, when the first is on the screen, and is done once.
TEST(FrameStep, TitleBarAfterTheFirstFrame) {
  TestApp t;
  t.app.title_bar_done = false;
  FrameInput in;
  EXPECT_FALSE(frame_housekeeping(t.app, in, 1.0f).style_title_bar);
  EXPECT_FALSE(t.app.title_bar_done);
  // The request comes back as true on this second call alone, and the same call sets
  // title_bar_done, which keeps the third from asking again.
  EXPECT_TRUE(frame_housekeeping(t.app, in, 1.0f).style_title_bar);
  EXPECT_TRUE(t.app.title_bar_done);
  EXPECT_FALSE(frame_housekeeping(t.app, in, 1.0f).style_title_bar) << "asked once";
}

TEST(FrameStep, TrayRequestsAndZoomAndStep) {
  TestApp t;
  t.app.tray_requests->show = true;
  t.app.tray_requests->quit = true;
  FrameInput in;
  in.width_points = 1600;
  in.now_seconds = 10.0;
  auto out = frame_housekeeping(t.app, in, 1.0f);
  EXPECT_TRUE(out.restore_and_focus);
  EXPECT_TRUE(out.close);
  // Each request is cleared as it is read; left set, it would restore or close the window again on
  // every frame.
  EXPECT_FALSE(t.app.tray_requests->show);
  EXPECT_FALSE(t.app.tray_requests->quit);
  ASSERT_TRUE(out.new_zoom);
  EXPECT_NEAR(*out.new_zoom, 1.033f, 0.001f);
  // The step: the predicted 1/60 after a frame that did not animate, the real gap
  // (at most 0.05) after one that did.
  EXPECT_NEAR(t.app.hover.frame_dt, 1.0f / 60.0f, 1e-6);
  // Set by hand before each frame whose real gap is to be measured, so the result does not hang on
  // what the frame before left in it.
  t.app.last_frame_animated = true;
  in.now_seconds = 10.02;
  frame_housekeeping(t.app, in, 1.0f);
  // 10.02 - 10.0 = 0.02, under the limit and therefore used as it is.
  EXPECT_NEAR(t.app.hover.frame_dt, 0.02f, 1e-4);
  t.app.last_frame_animated = true;
  in.now_seconds = 11.0;
  frame_housekeeping(t.app, in, 1.0f);
  // The gap is 11.0 - 10.02 = 0.98, cut to 0.05 so that an animation does not jump to its end
  // after a long pause.
  EXPECT_EQ(t.app.hover.frame_dt, 0.05f);
}

TEST(FrameStep, SendAfterEngineGoneIsDropped) {
  TestApp t;
  send_command(t.app, engine::command::HangUp{});
  EXPECT_EQ(t.receiver->size(), 1u);
  t.receiver.reset();  // the engine has gone
  // With the receiver gone this must return quietly, without throwing or blocking.
  send_command(t.app, engine::command::HangUp{});
  // Taken after both sends, so the time measured is that of app_on_exit alone. There is no upper
  // bound, since a busy machine may sleep longer.
  const auto start = std::chrono::steady_clock::now();
  app_on_exit(t.app);  // sends HangUp into nothing, then waits 120 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(120));
}

TEST(FrameStep, KeyTextIsLowercaseHex) {
  engine::PersonKey key{};
  key[0] = 0x00;
  // The first two bytes show that each byte takes two digits: without padding the text would be
  // shorter than 64 and later digits would shift.
  key[1] = 0x0f;
  key[2] = 0xa0;
  const std::string text = key_hex(key);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "000fa0");
}

// The application start on a first run and on a run with stored files: the engine gets
// the seven commands in their order, and the window its fields.
TEST(ApplicationStart, InitialCommandsAndFields) {
  ImGuiContext* context = ImGui::CreateContext();
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vokari-arranque-" + std::to_string(::getpid()));
  // A failed ASSERT returns before the removal at the end, so a folder may remain from an earlier
  // process with the same id. A leftover settings file would spoil the first run.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  proto::Key32 seed{};
  seed[0] = 9;
  // Starts the application once on the shared folder and returns it with the commands queued and
  // the inputs handed to the engine. start_motor writes into locals of this lambda, so it has to
  // run inside start_engine; `taken` and `given` are read straight afterwards.
  auto start_with = [&](std::optional<std::string> invite) {
    std::optional<rt::QueueReceiver<engine::CallCommand>> taken;
    std::optional<engine::EngineInputs> given;
    shell::EngineSetup setup;
    setup.media = engine::headless_engine_media();
    setup.start_motor = [&](engine::EngineInputs in,
                            rt::QueueReceiver<engine::CallCommand> rx) -> std::expected<void, std::string> {
      given.emplace(std::move(in));
      taken.emplace(std::move(rx));
      return {};
    };
    auto app = shell::start_engine({.identity = proto::identity_from_seed(seed),
                                    .server_address = "wss://x/ws",
                                    .pending_invite = invite,
                                    .data_folder = dir},
                                   std::move(setup), {});
    std::vector<engine::CallCommand> commands;
    // Either level of the result can be empty: an empty outer one ends the loop, an empty inner
    // one breaks out. Only with both filled is there a command to move out.
    while (auto c = taken->try_take()) {
      if (!*c) break;
      commands.push_back(std::move(**c));
    }
    return std::tuple{std::move(app), std::move(commands), std::move(*given)};
  };

  auto [app, commands, inputs] = start_with(std::nullopt);
  ASSERT_EQ(commands.size(), 7u);
  namespace cmd = engine::command;
  // std::get throws if the variant holds another command, so each of these lines checks the order
  // as well as the value.
  EXPECT_FALSE(std::get<cmd::SetVoiceLeveling>(commands[0]).on);
  EXPECT_TRUE(std::get<cmd::SetNoiseReduction>(commands[1]).on);
  EXPECT_TRUE(std::get<cmd::SetEchoCancel>(commands[2]).on);
  EXPECT_FALSE(std::get<cmd::SetPushToTalk>(commands[3]).on);
  EXPECT_EQ(std::get<cmd::SetShareQuality>(commands[4]).quality, 0u);
  EXPECT_FALSE(std::get<cmd::SetHardwareEncoding>(commands[5]).on);
  EXPECT_TRUE(std::holds_alternative<cmd::RefreshAudioSettings>(commands[6]));
  EXPECT_EQ(app->display_name, "");
  EXPECT_EQ(app->home.link_input, "");
  EXPECT_EQ(app->key_text, key_hex(proto::identity_from_seed(seed).public_key()));
  // The gain is in thousandths: 1995 is 10^(6/20) * 1000, so with no settings file the voices are
  // raised by 6 dB.
  EXPECT_EQ(app->mixer->voice_gain(), 1995u);
  // These compare pointers: the window and the engine must hold the very same objects, as equal
  // copies would drift apart at the first change.
  EXPECT_EQ(inputs.shared, app->shared);
  EXPECT_EQ(inputs.mixer, app->mixer);
  EXPECT_EQ(inputs.shared_monitor, app->shared_monitor);
  {
    auto st = app->shared->lock();
    EXPECT_EQ(st->phase, engine::CallPhase::Idle);
    EXPECT_TRUE(st->mic_open);
    EXPECT_TRUE(st->noise_reduction);
  }
  EXPECT_FALSE(app->update_state->offer);

  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before the second start reads it. ptt, calidad and ruido show up in commands 3, 4 and
  // 1; voces_db reaches the mixer directly.
  std::ofstream(dir / "ajustes.txt") << "ptt=1\ncalidad=2\nvoces_db=12\nruido=0\n";
  std::ofstream(dir / "nombre.txt") << "  Ana\n";
  auto [app2, commands2, inputs2] = start_with("vokari://j/enlace");
  ASSERT_EQ(commands2.size(), 7u);
  EXPECT_FALSE(std::get<cmd::SetNoiseReduction>(commands2[1]).on);
  EXPECT_TRUE(std::get<cmd::SetPushToTalk>(commands2[3]).on);
  EXPECT_EQ(std::get<cmd::SetShareQuality>(commands2[4]).quality, 2u);
  // The spaces and the line break stored around the name are trimmed.
  EXPECT_EQ(app2->display_name, "Ana");
  EXPECT_EQ(app2->home.link_input, "vokari://j/enlace");
  // 12 dB from the file: 10^(12/20) * 1000 = 3981.
  EXPECT_EQ(app2->mixer->voice_gain(), 3981u);
  std::filesystem::remove_all(dir);
  ImGui::DestroyContext(context);
}

// The program's start: "atajos", the machine's links and "motor" wait until the first
// frame is on the screen, then start once, in that order; the commands sent before then
// (the seven of the start and one of the window) reach the engine in their order.
TEST(ApplicationStart, ThreadsWaitForTheFirstFrame) {
  ImGuiContext* context = ImGui::CreateContext();
  const auto dir = std::filesystem::temp_directory_path() / ("vokari-hilos-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The callbacks below write to these through references and run long after they are set up.
  // Declared before `app`, they also outlive it.
  std::vector<std::string> steps;
  std::optional<rt::QueueReceiver<engine::CallCommand>> taken;
  bool motor_had_links = false;
  shell::EngineSetup setup;
  setup.threads_after_first_frame = true;
  setup.start_tray = [&](rt::QueueSender<engine::CallCommand>,
                         std::shared_ptr<shell::TrayRequests>) -> std::unique_ptr<shell::TrayThread> {
    steps.push_back("atajos");
    // Returning no thread object must not stop the start: the two later steps still run.
    return nullptr;
  };
  setup.connect_machine = [&](engine::EngineInputs& in) {
    steps.push_back("enlaces");
    in.media = engine::headless_engine_media();
    // Gives the motor step something to test for: a filled function proves that the links were
    // made on the inputs it receives.
    in.media.refresh_audio_settings = [] { return wasapi::AudioSettings{}; };
  };
  setup.start_motor = [&](engine::EngineInputs in,
                          rt::QueueReceiver<engine::CallCommand> rx) -> std::expected<void, std::string> {
    steps.push_back("motor");
    motor_had_links = static_cast<bool>(in.media.refresh_audio_settings);
    taken.emplace(std::move(rx));
    return {};
  };
  auto app = shell::start_engine({.identity = proto::identity_from_seed({}),
                                  .server_address = "wss://x/ws",
                                  .pending_invite = {},
                                  .data_folder = dir},
                                 std::move(setup), {});
  // start_engine has returned, yet none of the three callbacks has run.
  EXPECT_TRUE(steps.empty());
  // Sent while nobody has taken the receiver yet, so the command has to wait in the queue behind
  // the seven of the start.
  send_command(*app, engine::command::OpenRoom{.name = "Ana"});

  app_first_frame_shown(*app);
  EXPECT_EQ(steps, (std::vector<std::string>{"atajos", "enlaces", "motor"}));
  EXPECT_TRUE(motor_had_links);
  // Calling it again must start nothing twice; the count of steps stays at 3.
  app_first_frame_shown(*app);
  EXPECT_EQ(steps.size(), 3u);
  ASSERT_TRUE(taken);
  std::vector<engine::CallCommand> commands;
  while (auto c = taken->try_take()) {
    if (!*c) break;
    commands.push_back(std::move(**c));
  }
  // Seven from the start and the OpenRoom sent in between, which must come last, at index 7.
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<engine::command::SetVoiceLeveling>(commands[0]));
  EXPECT_TRUE(std::holds_alternative<engine::command::RefreshAudioSettings>(commands[6]));
  EXPECT_EQ(std::get<engine::command::OpenRoom>(commands[7]).name, "Ana");
  // Released by hand so that the application is gone before its data folder and the toolkit
  // context are removed.
  app.reset();
  std::filesystem::remove_all(dir);
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace vokari::ui
