// The banners over the stage and the ink painter, through the windowless frame driver:
// the stack's geometry in every combination, cards that grow in before their buttons
// answer, the commands of each button, size texts, and where and how strokes are painted.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

#include "src/ui/annotations.h"
#include "src/ui/banners.h"
#include "tests/ui/call_people.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using engine::KnockEntry;
using engine::ParticipantRow;
using engine::PendingFileOffer;
using engine::TransferEntry;

constexpr float kTop = 40;
constexpr float kRight = 1180;
// The bottom bar's top in a 1080-point window: the stack may take half of 40 .. 1012.
constexpr float kBottom = 1080 - 68;
constexpr float kBound = (kBottom - kTop) / 2;

using testkit::person;

struct Call {
  std::vector<ParticipantRow> rows{};
  bool speak = false;
  std::vector<KnockEntry> knocks{};
  std::vector<PendingFileOffer> offers{};
  std::vector<TransferEntry> transfers{};
  bool reconnecting = false;
  bool sharing_image = false;

  BannerInput input() const {
    return {.participants = rows,
            .speak_requested = speak,
            .knocking = knocks,
            .file_offers = offers,
            .transfers = transfers,
            .reconnecting = reconnecting,
            .sharing_image = sharing_image};
  }
};

ParticipantRow row(std::string name, bool granted) {
  ParticipantRow r;
  r.name = std::move(name);
  if (granted) r.granted_by_me = {1, 0, 0, 0};
  return r;
}

// A person asking this user for control.
ParticipantRow asking(std::string name, std::uint8_t key) {
  ParticipantRow r = row(std::move(name), false);
  r.key = person(key);
  r.asks_control = true;
  return r;
}

// Frames until every animation has settled.
struct Stack {
  testkit::FrameDriver driver{{1180, 1080}};
  AnimationStore store;
  std::vector<engine::CallCommand> out;
  std::vector<BannerBox> boxes;
  float stage = 0;
  float bottom = kBottom;
  void frame(const Call& call, ImVec2 mouse = {-1, -1}, bool down = false, float wheel = 0) {
    driver.frame(
        [&] {
          store.frame_dt = 1.0f / 60;
          store.animating = false;
          boxes.clear();
          stage = draw_banners(store, 0, kRight, kTop, bottom, call.input(), out, &boxes);
        },
        mouse, down, 1.0f / 60, wheel);
  }
  void settle(const Call& call) {
    for (int i = 0; i < 200; ++i) {
      frame(call);
      if (!store.animating) return;
    }
    ADD_FAILURE() << "the banners never settled";
  }
  void click(const Call& call, ImVec2 at) {
    frame(call, at, false);
    frame(call, at, true);
    frame(call, at, false);
  }
};

using K = BannerKind;
struct Box {
  K kind;
  float top, bottom;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "{" << int(b.kind) << ", " << b.top << ", " << b.bottom << "}";
}

// `knocks` people knocking and `offers` file offers (transfer ids 0, 1, ...).
Call crowded(int knocks, int offers) {
  Call call;
  for (int i = 0; i < knocks; ++i) {
    call.knocks.push_back({.key = person(static_cast<std::uint8_t>(100 + i)), .name = "Persona " + std::to_string(i)});
  }
  for (int i = 0; i < offers; ++i) {
    call.offers.push_back({.sender_name = "Ana",
                           .file_name = "informe-" + std::to_string(i) + ".pdf",
                           .sender = person(1),
                           .size = 1'234'567,
                           .transfer_id = static_cast<std::uint32_t>(i)});
  }
  return call;
}

// Banners of one kind and height laid out one under the other from `top`.
void stacked(std::vector<Box>& boxes, K kind, int count, float height) {
  for (int i = 0; i < count; ++i) {
    const float top = boxes.empty() ? kTop : boxes.back().bottom;
    boxes.push_back({kind, top, top + height});
  }
}

TEST(Banners, StackGeometry) {
  TransferEntry running{.file_name = "a", .state = "Enviando", .bytes_done = 10, .bytes_total = 100};
  TransferEntry received{.file_name = "b", .state = "Recibido", .bytes_done = 5, .bytes_total = 5};
  TransferEntry failed{.file_name = "c", .state = "No se pudo enviar", .bytes_done = 5, .bytes_total = 5};
  TransferEntry empty{.file_name = "d", .state = "Enviado", .bytes_done = 0, .bytes_total = 0};  // done: 0 of 0
  const KnockEntry ana{.key = person(1), .name = "Ana"}, bea{.key = person(2), .name = "Bea"};
  const PendingFileOffer offer{.sender_name = "Ana", .file_name = "x.pdf", .sender = person(1), .size = 10};
  auto offer_n = [&](std::uint32_t id) {
    PendingFileOffer o = offer;
    o.transfer_id = id;
    return o;
  };
  struct Case {
    const char* what;
    Call call;
    std::vector<Box> boxes;
    float stage;
    float bottom = kBottom;
  };
  // 16 knocks and 20 offers are 1720 high: the stack stops at its bound and the rest
  // scrolls (at the top, unscrolled, here).
  Call crowd = crowded(16, 20);
  std::vector<Box> crowd_boxes;
  stacked(crowd_boxes, K::Knock, 16, 50);
  stacked(crowd_boxes, K::Offer, 20, 46);
  // With the control banner, the speak request and the reconnecting notice as well:
  // those stay where they are, and the lists between them scroll.
  Call everyone = crowded(16, 3);
  everyone.rows = {row("Ana", true)};
  everyone.speak = true;
  everyone.transfers = {running, failed};
  everyone.reconnecting = true;
  std::vector<Box> everyone_boxes = {{K::Control, 40, 76}};
  stacked(everyone_boxes, K::Speak, 1, 50);
  stacked(everyone_boxes, K::Knock, 16, 50);
  stacked(everyone_boxes, K::Offer, 3, 46);
  stacked(everyone_boxes, K::Transfer, 2, 30);
  everyone_boxes.push_back({K::Reconnecting, kTop + kBound - 30, kTop + kBound});
  const Case cases[] = {
      {"16 knocks and 20 offers", crowd, crowd_boxes, kTop + kBound},
      {"everything, with 16 knocks", everyone, everyone_boxes, kTop + kBound},
      // Over a room of 200 the notices alone take more than their share; with no list to
      // scroll they stay as they are.
      {"the notices alone in a small room",
       {.rows = {row("Ana", true)}, .speak = true, .reconnecting = true},
       {{K::Control, 40, 76}, {K::Speak, 76, 126}, {K::Reconnecting, 126, 156}},
       156,
       kTop + 200},
      {"nothing", {}, {}, 40},
      {"control, no names", {.rows = {row("Ana", false), row("Bea", false)}}, {}, 40},
      {"control, one name", {.rows = {row("Ana", true), row("Bea", false)}}, {{K::Control, 40, 76}}, 76},
      {"control, two names", {.rows = {row("Ana", true), row("Bea", true)}}, {{K::Control, 40, 76}}, 76},
      {"speak request", {.speak = true}, {{K::Speak, 40, 90}}, 90},
      {"two knocks", {.knocks = {ana, bea}}, {{K::Knock, 40, 90}, {K::Knock, 90, 140}}, 140},
      {"three offers",
       {.offers = {offer_n(1), offer_n(2), offer_n(3)}},
       {{K::Offer, 40, 86}, {K::Offer, 86, 132}, {K::Offer, 132, 178}},
       178},
      {"transfers without finished successes",
       {.transfers = {running, received, failed, empty}},
       {{K::Transfer, 40, 70}, {K::Transfer, 70, 100}},
       100},
      {"reconnecting", {.reconnecting = true}, {{K::Reconnecting, 40, 70}}, 70},
      {"everything in order",
       {.rows = {row("Ana", true)},
        .speak = true,
        .knocks = {ana, bea},
        .offers = {offer_n(1), offer_n(2), offer_n(3)},
        .transfers = {running, received, failed},
        .reconnecting = true},
       {{K::Control, 40, 76},
        {K::Speak, 76, 126},
        {K::Knock, 126, 176},
        {K::Knock, 176, 226},
        {K::Offer, 226, 272},
        {K::Offer, 272, 318},
        {K::Offer, 318, 364},
        {K::Transfer, 364, 394},
        {K::Transfer, 394, 424},
        {K::Reconnecting, 424, 454}},
       454},
  };
  for (const Case& c : cases) {
    Stack s;
    s.bottom = c.bottom;
    s.settle(c.call);
    std::vector<Box> got;
    for (const BannerBox& b : s.boxes) got.push_back({b.kind, b.top, b.bottom});
    EXPECT_EQ(got, c.boxes) << c.what;
    EXPECT_EQ(s.stage, c.stage) << c.what;
    EXPECT_TRUE(s.out.empty()) << c.what;
  }
}

// A stack taller than its bound: the wheel over it brings the last offer into view, its
// buttons answer there, and the stage below keeps its room all along.
TEST(Banners, ALongStackScrollsToItsLastBanner) {
  const Call call = crowded(16, 20);
  for (const bool accept : {false, true}) {
    Stack s;
    s.settle(call);
    const ImVec2 over{kRight / 2, kTop + 100};
    for (int i = 0; i < 100 && s.boxes.back().bottom > s.stage; ++i) s.frame(call, over, false, -1);
    s.frame(call, over);
    EXPECT_EQ(s.stage, kTop + kBound);
    const BannerBox last = s.boxes.back();
    ASSERT_EQ(last.kind, K::Offer);
    EXPECT_GE(last.top, kTop);
    EXPECT_LE(last.bottom, s.stage);
    EXPECT_LT(s.boxes.front().bottom, kTop);  // the first knock scrolled away above
    // Its buttons, clear of the scroll bar at the right edge.
    const float right = kRight - ImGui::GetStyle().ScrollbarSize;
    s.click(call, {accept ? right - 115 : right - 39, last.top + 23});
    ASSERT_EQ(s.out.size(), 1u) << accept;
    const auto& answer = std::get<engine::command::AnswerFileOffer>(s.out[0]);
    EXPECT_EQ(answer.transfer_id, 19u);
    EXPECT_EQ(answer.accept, accept);
  }
}

// Banners scrolled out of the stack's view are laid out but not drawn: 180 more offers
// below the view add nothing to the frame.
TEST(Banners, BannersOutOfViewAreNotDrawn) {
  auto vertices = [](const Call& call) {
    Stack s;
    s.settle(call);
    return ImGui::GetDrawData()->TotalVtxCount;
  };
  const int twenty = vertices(crowded(16, 20));
  EXPECT_GT(twenty, 0);
  EXPECT_EQ(vertices(crowded(16, 200)), twenty);
}

TEST(Banners, AKnockGrowsInAndAnswersOnlyOnceMostlyOpen) {
  Stack s;
  const Call call{.knocks = {{.key = person(9), .name = "Vera"}}};
  // "Admitir" sits from right − 158 to right − 72, 10 below the card's top.
  const ImVec2 admit{kRight - 115, kTop + 15};
  std::vector<float> heights;
  std::optional<std::size_t> admitted_at;
  for (int i = 0; i < 60 && !admitted_at; ++i) {
    s.frame(call, admit, i % 2 == 1);
    heights.push_back(s.boxes.at(0).bottom - s.boxes.at(0).top);
    if (!s.out.empty()) admitted_at = heights.size() - 1;
  }
  EXPECT_LT(heights.front(), 15.0f);  // starts small
  ASSERT_TRUE(admitted_at);
  // The press that made the click landed in a frame where the card was over 70 % open,
  // and an earlier press, on a smaller card, did nothing.
  EXPECT_GT(heights.at(*admitted_at - 1), 35.0f);
  EXPECT_GT(*admitted_at, 2u);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(std::get<engine::command::AdmitPerson>(s.out[0]).person, person(9));
  // Fully open within half a second.
  s.out.clear();
  for (int i = 0; i < 30; ++i) s.frame(call);
  EXPECT_EQ(s.boxes.at(0).bottom - s.boxes.at(0).top, 50.0f);
  s.click(call, {kRight - 39, kTop + 25});
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(std::get<engine::command::RejectPerson>(s.out[0]).person, person(9));
}

TEST(Banners, ButtonsSendTheirCommands) {
  using namespace engine::command;
  struct Case {
    const char* what;
    Call call;
    ImVec2 at;
    engine::CallCommand sent;
  };
  const Case cases[] = {
      {"cut control", {.rows = {row("Ana", true)}}, {kRight - 60, kTop + 18}, CutRemoteControl{}},
      {"open the microphone", {.speak = true}, {kRight - 170, kTop + 25}, AnswerSpeakRequest{.open = true}},
      {"not now", {.speak = true}, {kRight - 50, kTop + 25}, AnswerSpeakRequest{.open = false}},
      {"receive",
       {.offers = {{.sender_name = "A", .file_name = "f", .sender = person(3), .size = 1, .transfer_id = 77}}},
       {kRight - 115, kTop + 23},
       AnswerFileOffer{.person = person(3), .transfer_id = 77, .accept = true}},
      {"refuse",
       {.offers = {{.sender_name = "A", .file_name = "f", .sender = person(3), .size = 1, .transfer_id = 77}}},
       {kRight - 39, kTop + 23},
       AnswerFileOffer{.person = person(3), .transfer_id = 77, .accept = false}},
      {"give the mouse",
       {.rows = {asking("Ana", 5)}, .sharing_image = true},
       {kRight - 121, kTop + 25},
       GrantControl{.flags = {1, 0, 0, 0}, .person = person(5)}},
      {"refuse control",
       {.rows = {asking("Ana", 5)}, .sharing_image = true},
       {kRight - 39, kTop + 25},
       GrantControl{.flags = {0, 0, 0, 0}, .person = person(5)}},
  };
  for (const Case& c : cases) {
    Stack s;
    s.settle(c.call);
    s.click(c.call, c.at);
    ASSERT_EQ(s.out.size(), 1u) << c.what;
    EXPECT_EQ(s.out[0].index(), c.sent.index()) << c.what;
    if (auto* a = std::get_if<AnswerFileOffer>(&s.out[0])) {
      const auto& want = std::get<AnswerFileOffer>(c.sent);
      EXPECT_EQ(a->person, want.person);
      EXPECT_EQ(a->transfer_id, want.transfer_id);
      EXPECT_EQ(a->accept, want.accept) << c.what;
    }
    if (auto* a = std::get_if<AnswerSpeakRequest>(&s.out[0])) {
      EXPECT_EQ(a->open, std::get<AnswerSpeakRequest>(c.sent).open) << c.what;
    }
    if (auto* a = std::get_if<GrantControl>(&s.out[0])) {
      EXPECT_EQ(a->flags, std::get<GrantControl>(c.sent).flags) << c.what;
      EXPECT_EQ(a->person, std::get<GrantControl>(c.sent).person) << c.what;
    }
  }
}

// A request for control shows in the stack, after the knocks and before the offers, while
// the user shares a screen or a window; it grows in like a knock, and again for a new
// request once the last one was answered.
TEST(Banners, ControlRequestsShowWhileSharingAnImage) {
  Call call = crowded(1, 1);
  call.rows = {row("Beto", false), asking("Ana", 5)};
  Stack s;
  s.settle(call);
  std::vector<Box> want;
  stacked(want, K::Knock, 1, 50);
  stacked(want, K::Offer, 1, 46);
  auto got = [&] {
    std::vector<Box> b;
    for (const BannerBox& x : s.boxes) b.push_back({x.kind, x.top, x.bottom});
    return b;
  };
  EXPECT_EQ(got(), want) << "not sharing an image";
  call.sharing_image = true;
  s.frame(call);
  ASSERT_EQ(s.boxes.size(), 3u);
  EXPECT_EQ(s.boxes[1].kind, K::ControlAsk);
  EXPECT_LT(s.boxes[1].bottom - s.boxes[1].top, 15.0f);  // growing in
  s.settle(call);
  want.clear();
  stacked(want, K::Knock, 1, 50);
  stacked(want, K::ControlAsk, 1, 50);
  stacked(want, K::Offer, 1, 46);
  EXPECT_EQ(got(), want);
  // Answered (the engine clears the request), then asked again: it grows in anew.
  call.rows[1].asks_control = false;
  s.settle(call);
  call.rows[1].asks_control = true;
  s.frame(call);
  EXPECT_LT(s.boxes.at(1).bottom - s.boxes.at(1).top, 15.0f);
}

TEST(Banners, TheControlBannerShrinksAwayOnceNoOneHoldsControl) {
  Stack s;
  Call call{.rows = {row("Ana", true)}};
  s.frame(call);
  EXPECT_TRUE(s.boxes.empty() || s.boxes[0].bottom - s.boxes[0].top < 36);  // grows in
  s.settle(call);
  ASSERT_EQ(s.boxes.size(), 1u);
  call.rows[0].granted_by_me = {};
  s.frame(call);
  ASSERT_EQ(s.boxes.size(), 1u);
  EXPECT_LT(s.boxes[0].bottom - s.boxes[0].top, 36.0f);
  EXPECT_GT(s.boxes[0].bottom - s.boxes[0].top, 0.0f);
  s.settle(call);
  EXPECT_TRUE(s.boxes.empty());
  EXPECT_EQ(s.stage, kTop);
}

TEST(Banners, SizeTexts) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0 KB"},
      {999, "1 KB"},
      {999'999, "1000 KB"},
      {1'000'000, "1.0 MB"},
      {999'949'999, "999.9 MB"},
      {999'999'999, "1000.0 MB"},
      {1'000'000'000, "1.00 GB"},
      {2'500'000'000, "2.50 GB"},
      {UINT64_MAX, "18446744073.71 GB"},
  };
  for (auto [n, text] : rows) EXPECT_EQ(size_text(n), text) << n;
}

// One file sent to two people makes a row for each, naming each; a finished row says
// where the file went for a while, a failed one stays until closed.
TEST(Banners, TransferRowsNameTheirPersonAndEndedOnesCanBeClosed) {
  engine::ParticipantRow ana, beto;
  ana.key[0] = 1;
  ana.name = "Ana";
  beto.key[0] = 2;
  beto.name = "Beto";
  const std::vector<engine::ParticipantRow> people{ana, beto};
  std::vector<TransferEntry> transfers{
      {.file_name = "foto.png", .state = "Enviando", .peer = ana.key, .outgoing = true, .bytes_done = 10,
       .bytes_total = 100, .serial = 1},
      {.file_name = "foto.png", .state = "Enviando", .peer = beto.key, .outgoing = true, .bytes_done = 10,
       .bytes_total = 100, .serial = 2},
      {.file_name = "acta.pdf", .state = "Recibido en Descargas/Vokari", .peer = ana.key, .bytes_done = 5,
       .bytes_total = 5, .serial = 3},
      {.file_name = "b.txt", .state = "No se pudo enviar", .peer = beto.key, .outgoing = true, .bytes_total = 9,
       .serial = 4},
  };
  EXPECT_EQ(transfer_text(transfers[0], people), "foto.png · para Ana · Enviando · 0 KB de 0 KB");
  EXPECT_EQ(transfer_text(transfers[1], people), "foto.png · para Beto · Enviando · 0 KB de 0 KB");
  EXPECT_EQ(transfer_text(transfers[2], people), "acta.pdf · de Ana · Recibido en Descargas/Vokari · 0 KB de 0 KB");
  EXPECT_EQ(transfer_text(transfers[3], {}), "b.txt · No se pudo enviar");  // someone who left: no name

  using std::chrono::seconds;
  using Shown = std::vector<std::size_t>;
  TransferRows rows;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(shown_transfers(transfers, rows, t0), (Shown{0, 1, 2, 3}));
  EXPECT_EQ(shown_transfers(transfers, rows, t0 + std::chrono::milliseconds(4999)), (Shown{0, 1, 2, 3}));
  EXPECT_EQ(shown_transfers(transfers, rows, t0 + seconds(5)), (Shown{0, 1, 3}));
  EXPECT_EQ(shown_transfers(transfers, rows, t0 + seconds(600)), (Shown{0, 1, 3}));
  rows.closed.insert(4);
  EXPECT_EQ(shown_transfers(transfers, rows, t0 + seconds(601)), (Shown{0, 1}));
  // A row that ends later shows from when it ended; rows gone from the list are forgotten.
  transfers[0].state = "Enviado";
  transfers[0].bytes_done = 100;
  EXPECT_EQ(shown_transfers(transfers, rows, t0 + seconds(700)), (Shown{0, 1}));
  EXPECT_EQ(shown_transfers(transfers, rows, t0 + seconds(705)), (Shown{1}));
  transfers.erase(transfers.begin() + 2, transfers.end());
  (void)shown_transfers(transfers, rows, t0 + seconds(706));
  EXPECT_TRUE(rows.closed.empty());
  EXPECT_EQ(rows.ended_at.size(), 1u);
}

TEST(Banners, DroppedFilesAreOfferedInOrder) {
  const std::vector<std::filesystem::path> paths = {"/a", "/b c", "/d"};
  std::vector<engine::CallCommand> out;
  offer_dropped_files(paths, out);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<engine::command::SendFile>(out[i]).path, paths[i]);
}

// The painter's vertices of one call to the stroke painter.
struct Painted {
  std::vector<ImDrawVert> vertices;
  bool has(ImU32 colour) const {
    return std::any_of(vertices.begin(), vertices.end(), [&](const ImDrawVert& v) { return v.col == colour; });
  }
};
Painted paint(const Rect& target, const std::vector<engine::AnnotationStroke>& strokes) {
  testkit::FrameDriver driver{{1000, 700}};
  Painted p;
  driver.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int before = painter->VtxBuffer.Size;
    draw_annotation_strokes(painter, target, strokes);
    p.vertices.assign(painter->VtxBuffer.Data + before, painter->VtxBuffer.Data + painter->VtxBuffer.Size);
  });
  return p;
}

TEST(Ink, ScaleRule) {
  struct Row {
    float width, line, shadow, dot;
  };
  const Row rows[] = {{320, 2.56f, 4.16f, 1.76f},
                      {640, 2.56f, 4.16f, 1.76f},
                      {1280, 3.2f, 5.2f, 2.2f},
                      {3840, 6.4f, 10.4f, 4.4f},
                      {8000, 6.4f, 10.4f, 4.4f}};
  for (const Row& r : rows) {
    const InkScale s = ink_scale(r.width);
    EXPECT_FLOAT_EQ(s.line, r.line) << r.width;
    EXPECT_FLOAT_EQ(s.shadow, r.shadow) << r.width;
    EXPECT_FLOAT_EQ(s.dot, r.dot) << r.width;
  }
}

TEST(Ink, StrokesLandOnTheTargetInTheirColours) {
  const Rect target{10, 20, 650, 380};
  // Nothing for no strokes and for a stroke without points.
  EXPECT_TRUE(paint(target, {}).vertices.empty());
  EXPECT_TRUE(paint(target, {{.points = {}, .colour = 2}}).vertices.empty());

  // A line of colour 7 is red, over a dark shadow.
  const Painted line = paint(target, {{.points = {0u, 0xffffffffu}, .colour = 7}});
  EXPECT_TRUE(line.has(IM_COL32(255, 69, 58, 255)));
  EXPECT_TRUE(line.has(IM_COL32(0, 0, 0, 140)));
  for (const Rgb& c : kInkPalette) {
    if (!(c == Rgb{255, 69, 58})) {
      EXPECT_FALSE(line.has(opaque(c)));
    }
  }
  // Its ends are the target's corners.
  float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
  for (const ImDrawVert& v : line.vertices) {
    if (v.col != IM_COL32(255, 69, 58, 255)) continue;
    min_x = std::min(min_x, v.pos.x), min_y = std::min(min_y, v.pos.y);
    max_x = std::max(max_x, v.pos.x), max_y = std::max(max_y, v.pos.y);
  }
  EXPECT_NEAR(min_x, 10, 2.6);
  EXPECT_NEAR(min_y, 20, 2.6);
  EXPECT_NEAR(max_x, 650, 2.6);
  EXPECT_NEAR(max_y, 380, 2.6);

  // A one-point stroke is a dot of radius 1.1 × s on a dark dot of radius 1.6 × s, centred
  // on the bottom-right corner.
  const Painted dot = paint(target, {{.points = {0xffffffffu}, .colour = 3}});
  ASSERT_TRUE(dot.has(IM_COL32(10, 132, 255, 255)));
  ASSERT_TRUE(dot.has(IM_COL32(0, 0, 0, 150)));
  float reach = 0, shadow_reach = 0;
  for (const ImDrawVert& v : dot.vertices) {
    const float d = std::hypot(v.pos.x - 650, v.pos.y - 380);
    if (v.col == IM_COL32(10, 132, 255, 255)) reach = std::max(reach, d);
    if (v.col == IM_COL32(0, 0, 0, 150)) shadow_reach = std::max(shadow_reach, d);
  }
  EXPECT_NEAR(reach, 1.1f * 1.6f, 0.6f);
  EXPECT_NEAR(shadow_reach, 1.6f * 1.6f, 0.6f);
  EXPECT_LT(reach, shadow_reach);

  // Later strokes paint over earlier ones: the second stroke's vertices come after.
  const Painted two =
      paint(target, {{.points = {0u, 0xffffffffu}, .colour = 0}, {.points = {0u, 0xffffu}, .colour = 2}});
  std::size_t last_yellow = 0, first_green = two.vertices.size();
  for (std::size_t i = 0; i < two.vertices.size(); ++i) {
    if (two.vertices[i].col == IM_COL32(255, 214, 10, 255)) last_yellow = i;
    if (two.vertices[i].col == IM_COL32(48, 209, 88, 255)) first_green = std::min(first_green, i);
  }
  EXPECT_LT(last_yellow, first_green);
}

}  // namespace
}  // namespace vokari::ui
