// Room control on its record and fake links: what each received kind changes, what the
// commands send, and remote input through the gate to the injector (a recording one here;
// the X11 injector has its own tests). The paths through the engine (sealing, the control
// queue, the media room's checks, a person leaving, the hang-up) are in room_control_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "src/engine/peer_messages.h"
#include "tests/engine/room_control_fakes.h"

namespace vokari::testkit {
namespace {

using proto::RemoteInput;

const PersonKey kFakesAna = key_of(0xA1);
const PersonKey kFakesBeto = key_of(0xB2);
const PersonKey kFakesHost = key_of(0xC3);

// Drives room control through the fakes' receive, command and event, which build fresh links on
// every call, so a change to `room`, `host` or `sharing` counts from the next call on. receive and
// command return once the injector's thread has caught up, so `injector->seen` may be read
// straight after them. Results are read from the shared call record, from the rows and from what
// `recorded` kept.
class RoomControl : public ::testing::Test, public RoomControlFakes {
 protected:
  void SetUp() override {
    // The fixture's own `injector` hides the base's member of the same name. The base's copy is
    // the one put into the links, so without this line remote input would find a null injector and
    // the recorder would stay empty.
    RoomControlFakes::injector = injector;
    proto::RoomSecret secret{};
    secret.fill(9);
    // The second argument is the person who counts as host for received messages. Tests call
    // room.reset() to leave the call without a host.
    room.emplace(secret, kFakesHost);
    // The order matters: tests reach Ana's row as participants[0] and Beto's as participants[1].
    add_person(kFakesAna, "Ana");
    add_person(kFakesBeto, "Beto");
    add_person(kFakesHost, "Anfitrión");
  }

  // Hides the base's share and fixes the id at 77, the value expected later as the injector's
  // window.
  void share(bool window = false, platform::ScreenRect area = {100, 50, 800, 600}) {
    RoomControlFakes::share(77, window, area);
  }

  // Typed as the recorder so that tests can read it. This pointer goes before the base's members,
  // but the base's copy keeps the recorder alive until the remote control record, declared last
  // there, is gone.
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
};

// ---- chat -------------------------------------------------------------------------------

TEST_F(RoomControl, AnnouncementsNobodyTakesStayBoundedAndKeepTheNewest) {
  // With 40 lines more than the limit, announcements 0 to 39 are pushed out and \"40\" becomes the
  // first. The check that all lines of chat are kept also relies on this number staying within the
  // 500 lines that received chat is kept to.
  const int lines = static_cast<int>(kMaxUiEvents) + 40;
  for (int i = 0; i < lines; ++i) receive(kFakesAna, proto::Chat{.text = std::to_string(i)});
  auto state = shared->lock();
  ASSERT_EQ(state->ui_events.size(), kMaxUiEvents) << "a headless engine grows with every line";
  EXPECT_EQ(std::get<ui_event::Message>(state->ui_events.front()).text, "40");
  EXPECT_EQ(std::get<ui_event::Message>(state->ui_events.back()).text, std::to_string(lines - 1));
  EXPECT_EQ(state->chat.size(), static_cast<std::size_t>(lines)) << "the lines themselves are all kept";
}

TEST_F(RoomControl, ReceivedChatIsCutCleanedAndKeptToFiveHundred) {
  std::string text;
  // Each \"é\" takes two bytes in UTF-8, so the text is 4002 bytes long and the cut to 2000
  // characters leaves 4000. A cut by bytes would keep only half of that.
  for (int i = 0; i < 2001; ++i) text += "é";
  receive(kFakesAna, proto::Chat{.text = text});
  // U+202E reverses the direction in which the following text is shown and U+202C ends it. Both
  // go, and the letters between them stay in the order they were sent.
  receive(kFakesAna, proto::Chat{.text = "pago a \u202Eanaeb\u202C"});
  receive(key_of(0x55), proto::Chat{.text = "¿quién?"});
  {
    // `state` holds the record's lock, and the next receive has to take it, so the block ends
    // before that call. Other blocks of this kind in the tests are there for the same reason.
    auto state = shared->lock();
    ASSERT_EQ(state->chat.size(), 3u);
    EXPECT_EQ(state->chat[0].text, text.substr(0, text.size() - 2)) << "2000 characters, not bytes";
    EXPECT_EQ(state->chat[0].author, "Ana");
    EXPECT_FALSE(state->chat[0].mine);
    EXPECT_EQ(state->chat[1].text, "pago a anaeb") << "no direction override reaches the screen";
    EXPECT_EQ(state->chat[2].author, "") << "a sender without a record has no name";
    ASSERT_EQ(state->ui_events.size(), 3u);
    const auto& m = std::get<ui_event::Message>(state->ui_events[1]);
    EXPECT_EQ(m.title, "Ana");
    EXPECT_EQ(m.text, "pago a anaeb");
    while (state->chat.size() < 500) state->chat.push_back(ChatEntry{.author = "x", .text = "viejo", .mine = false});
    // The record has just been filled to 500 lines. Marking the first one makes it possible to
    // tell that the next received line removed this entry and not another.
    state->chat.mutable_at(0).text = "el más viejo";
  }
  receive(kFakesBeto, proto::Chat{.text = "nuevo"});
  {
    auto state = shared->lock();
    ASSERT_EQ(state->chat.size(), 500u) << "a received line beyond 500 removes the oldest";
    EXPECT_NE(state->chat.front().text, "el más viejo");
    EXPECT_EQ(state->chat.back().text, "nuevo");
    EXPECT_EQ(state->chat_dropped, 1u) << "the screen counts lines by what was let go";
  }
  command(command::SendChat{.text = "mío"});
  EXPECT_EQ(shared->lock()->chat.size(), 501u) << "own lines never remove entries";
}

// The files being sent give way to chat: each line that goes out or comes in is noted
// with its time; a blank text that is not sent, and other messages, are not.
TEST_F(RoomControl, EveryLineOfChatSentOrReceivedIsNotedForTheFiles) {
  // The fakes start this time at MonoTime::min(), so that value means no line has been noted yet.
  const auto noted = [&] { return chat_seen->load(); };
  command(command::SendChat{.text = "  "});
  receive(kFakesAna, proto::Grant{});
  EXPECT_EQ(noted(), rt::MonoTime::min()) << "no line went or came";
  // The clock moves before each line, so that a time left from an earlier step can't pass for the
  // new one.
  clock.advance(std::chrono::seconds(1));
  command(command::SendChat{.text = "hola"});
  EXPECT_EQ(noted(), clock.now()) << "a line sent";
  clock.advance(std::chrono::seconds(1));
  receive(kFakesAna, proto::Chat{.text = "buenas"});
  EXPECT_EQ(noted(), clock.now()) << "a line received";
}

TEST_F(RoomControl, SentChatIsCutAndBlankTextsAreNotSent) {
  std::string long_text(2001, 'a');
  // U+3000 is the ideographic space: white space beyond ASCII counts as blank too.
  command(command::SendChat{.text = "   \t\u3000 "});
  command(command::SendChat{.text = "  hola"});
  command(command::SendChat{.text = long_text});
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u) << "only white space is not sent";
  EXPECT_FALSE(out[0].to) << "chat goes to everyone";
  EXPECT_EQ(std::get<proto::Chat>(out[0].message).text, "  hola") << "sent untrimmed";
  EXPECT_EQ(std::get<proto::Chat>(out[1].message).text, long_text.substr(0, 2000));
  // Serials start at 1, and the blank text before these took none. The same serial goes into the
  // user's own chat entry, which is how a delivery mark finds its line.
  EXPECT_EQ(out[0].chat_line, 1u) << "each line carries its own serial, so its delivery can be marked";
  EXPECT_EQ(out[1].chat_line, 2u);
  auto state = shared->lock();
  ASSERT_EQ(state->chat.size(), 2u);
  EXPECT_EQ(state->chat[0], (ChatEntry{.author = "Yo", .text = "  hola", .mine = true, .serial = 1}));
  EXPECT_EQ(state->chat[1].text.size(), 2000u);
  EXPECT_EQ(state->chat[1].serial, 2u);
}

// ---- strokes ----------------------------------------------------------------------------

std::vector<proto::StrokePoint> points(std::size_t n) {
  std::vector<proto::StrokePoint> out(n);
  // Point i is (i, 2i), so point 3 is (3, 6) and is stored packed as 3 + 6 * 65536 = 393219.
  // Unequal coordinates would reveal swapped halves.
  for (std::size_t i = 0; i < n; ++i) out[i] = {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i * 2)};
  return out;
}

TEST_F(RoomControl, ReceivedStrokesAreBoundedPerMessageAndNeedAScreenOfSomebody) {
  // One point over the limit refuses the whole message; it is not cut down to 256. The same stroke
  // with 256 points is taken below.
  receive(kFakesAna, proto::Stroke{.owner = kFakesBeto, .stroke_id = 1, .colour = 2, .points = points(257)});
  receive(kFakesAna, proto::Stroke{.owner = key_of(0x55), .stroke_id = 2, .colour = 2, .points = points(3)});
  EXPECT_TRUE(shared->lock()->annotations.empty()) << "257 points, or a screen of nobody in the call";
  receive(kFakesAna, proto::Stroke{.owner = kFakesBeto, .stroke_id = 1, .colour = 2, .points = points(256)});
  receive(kFakesAna, proto::Stroke{.owner = own_key, .stroke_id = 1, .colour = 4, .points = points(2)});
  auto state = shared->lock();
  ASSERT_EQ(state->annotations[kFakesBeto].size(), 1u);
  const AnnotationStroke& s = state->annotations[kFakesBeto][0];
  EXPECT_EQ(s.points.size(), 256u);
  EXPECT_EQ(s.points[3], 3u | (6u << 16)) << "x low, y high";
  EXPECT_EQ(s.drawer, kFakesAna);
  EXPECT_EQ(s.colour, 2);
  EXPECT_EQ(state->annotations[own_key].size(), 1u) << "strokes over the user's own screen";
}

TEST(AddAnnotation, StrokesStopAtFourThousandPointsAndScreensAtThreeHundredStrokes) {
  SharedCallState record;
  std::map<PersonKey, InkStrokes>& a = record.annotations;
  const std::vector<std::uint32_t> batch(256, 7);
  // Fifteen batches make 3840 points, and the sixteenth adds only the 160 that still fit. The
  // arguments after the record are the screen's owner, the drawer, the stroke's number, its colour
  // and its points.
  for (int i = 0; i < 16; ++i) add_annotation(record, kFakesAna, kFakesBeto, 5, 1, batch);  // 4096 points offered
  ASSERT_EQ(a[kFakesAna].size(), 1u);
  EXPECT_EQ(a[kFakesAna][0].points.size(), 4000u);
  add_annotation(record, kFakesAna, kFakesBeto, 5, 1, batch);
  EXPECT_EQ(a[kFakesAna][0].points.size(), 4000u) << "a full stroke takes nothing";
  add_annotation(record, kFakesAna, kFakesBeto, 6, 1, std::vector<std::uint32_t>(4500, 1));
  EXPECT_EQ(a[kFakesAna][1].points.size(), 4000u) << "a new stroke keeps its first 4000 points";

  // Strokes 5 and 6 exist already, so the 298 numbers from 7 to 304 bring the screen to exactly
  // 300.
  for (std::uint32_t n = 7; n < 7 + 298; ++n) add_annotation(record, kFakesAna, kFakesAna, n, 0, batch);
  ASSERT_EQ(a[kFakesAna].size(), 300u);
  add_annotation(record, kFakesAna, kFakesBeto, 5, 1, batch);  // extends, never evicts
  ASSERT_EQ(a[kFakesAna].size(), 300u);
  // Stroke 5 is the oldest by when it was begun. The batch it received just before did not renew
  // its place, so it is the one to go and 6 becomes the first. The limit counts the strokes over a
  // screen, whoever drew them.
  add_annotation(record, kFakesAna, kFakesAna, 1000, 0, batch);
  ASSERT_EQ(a[kFakesAna].size(), 300u) << "the 301st stroke removes the oldest";
  EXPECT_EQ(a[kFakesAna].front().number, 6u);
  EXPECT_EQ(a[kFakesAna].back().number, 1000u);
  EXPECT_TRUE(a[kFakesBeto].empty()) << "other screens keep their own count";
}

// A batch finds its stroke through the record's index, whatever came before it: strokes
// pushed out at the limit (their numbers coming again make new strokes at the end), strokes
// extended after others went, one drawer's strokes cleared, all cleared, and the screen's
// strokes dropped without the index (as a share's end drops the user's). Each step is held
// against a plain list walked from its start, and the index against the list it indexes.
TEST_F(RoomControl, StrokesFoundThroughTheIndexAreTheOnesAWalkFinds) {
  struct Kept {
    PersonKey drawer;
    std::uint32_t number;
    std::uint8_t colour;
    std::size_t points;
    bool operator==(const Kept&) const = default;
  };
  std::vector<Kept> model;
  int seen[4] = {};  // steps of each kind: one drawer's clearing, all cleared, dropped, pushed out
  // The plain version of adding a batch: walk the list for the same drawer and number and extend
  // that stroke in place, otherwise append a new one, removing the first if 300 are there. A
  // number pushed out earlier is no longer found and so starts a new stroke at the end.
  const auto model_add = [&](const PersonKey& drawer, std::uint32_t number, std::uint8_t colour, std::size_t n) {
    for (Kept& k : model) {
      if (k.drawer == drawer && k.number == number) {
        k.points = std::min<std::size_t>(4000, k.points + n);
        return;
      }
    }
    if (model.size() >= 300) {
      model.erase(model.begin());
      ++seen[3];
    }
    model.push_back({drawer, number, colour, n});
  };
  const PersonKey drawers[] = {kFakesAna, kFakesBeto, kFakesHost};
  // The fixed seed makes a failing step come back on the next run with the same standard library.
  std::mt19937 random(5);
  std::uint32_t next = 0;
  // Says whether the index should match the list at this point. It turns false when the strokes
  // are dropped behind the index's back and true again once a stroke, or a clearing that finds
  // something, has gone through room control.
  bool index_kept = true;
  for (int step = 0; step < 4000; ++step) {
    // Out of 1000 values, two clear one drawer's strokes, one clears all and one drops them. Over
    // 4000 steps that is about 8, 4 and 4 times, rare enough for the list to fill up to 300 in
    // between.
    const int what = std::uniform_int_distribution<int>(0, 999)(random);
    const PersonKey& drawer = drawers[std::uniform_int_distribution<int>(0, 2)(random)];
    if (what < 2) {
      ++seen[0];
      receive(drawer, proto::ClearStrokes{.owner = kFakesAna, .all = false});
      // A clearing that removes something indexes what is left.
      if (std::erase_if(model, [&](const Kept& k) { return k.drawer == drawer; }) > 0) index_kept = true;
    } else if (what < 3) {
      ++seen[1];
      // Ana owns this screen, so her request for all is honoured and the model can simply be
      // emptied. If there was nothing to clear, the index is not expected to be rebuilt.
      receive(kFakesAna, proto::ClearStrokes{.owner = kFakesAna, .all = true});
      if (!model.empty()) index_kept = true;
      model.clear();
    } else if (what < 4) {
      ++seen[2];
      shared->lock()->annotations.erase(kFakesAna);  // the index left as it was
      model.clear();
      index_kept = false;
    } else {
      // A new stroke, or a batch for one drawn lately, or for one drawn long ago (perhaps
      // pushed out), up to 3 points (none: an empty batch).
      const int age = std::uniform_int_distribution<int>(0, 2)(random);
      // The number of a new stroke by default. With `next` at 20, a recent one is picked from 11
      // to 19 and an old one from 0 to 19. The drawer is drawn separately, so a reused number may
      // be new for that drawer and then begins a stroke of its own.
      std::uint32_t number = next;
      if (age == 1 && next > 0)
        number = next - 1 - std::uniform_int_distribution<std::uint32_t>(0, std::min(next - 1, 8u))(random);
      if (age == 2 && next > 0) number = std::uniform_int_distribution<std::uint32_t>(0, next - 1)(random);
      if (number == next) ++next;
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 3)(random);
      // The colour follows from the number, so a batch that extends a stroke carries the colour
      // that stroke already has, and the model need not say which of the two would win.
      const auto colour = static_cast<std::uint8_t>(number % 6);
      receive(drawer, proto::Stroke{.owner = kFakesAna, .stroke_id = number, .colour = colour, .points = points(n)});
      model_add(drawer, number, colour, n);
      index_kept = true;
    }
    // Taken after the step and released at the end of each round, since the next receive needs the
    // lock. The list is compared on every step, even when the index is known to be stale.
    auto state = shared->lock();
    std::vector<Kept> kept;
    for (const AnnotationStroke& s : state->annotations[kFakesAna])
      kept.push_back({s.drawer, s.number, s.colour, s.points.size()});
    ASSERT_EQ(kept, model) << "step " << step;
    if (!index_kept) continue;
    const InkIndex& index = state->ink_index[kFakesAna];
    ASSERT_EQ(index.serials.size(), kept.size()) << "step " << step;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto it = index.serials.find({kept[i].drawer, kept[i].number});
      // The stroke at place i has serial first + i. With `first` at 12, the stroke at place 3 has
      // serial 15; once the oldest goes and `first` is 13, the same stroke stands at place 2 and
      // 15 still holds. Together with the equal sizes above, this also rules out entries for
      // strokes that are gone.
      ASSERT_TRUE(it != index.serials.end() && it->second == index.first + i) << "step " << step << ", stroke " << i;
    }
  }
  // Guards the test itself: a run that never cleared, dropped or pushed out anything would prove
  // little.
  EXPECT_TRUE(std::ranges::all_of(seen, [](int n) { return n > 0; }))
      << "one drawer's clearing, all cleared, dropped without the index, pushed out: " << seen[0] << ", " << seen[1]
      << ", " << seen[2] << ", " << seen[3];
  EXPECT_TRUE(shared->view()->call.ink_index.empty()) << "a view holds the engine's index";
}

// Every view of the call holds the strokes as the record had them when it was published. A
// view held while the peers draw on keeps what it had; a later one has the new points; a
// stroke that a batch, a pushed-out stroke or a clearing does not touch is the same stroke
// in both views (shared, never copied).
TEST_F(RoomControl, AHeldViewKeepsItsStrokesWhileThePeersDrawOn) {
  using proto::Stroke;
  // Both strokes have number 1 but different drawers, so they are two strokes. The next batch from
  // Ana extends hers from 3 points to 7 and leaves the host's alone.
  receive(kFakesAna, Stroke{.owner = kFakesBeto, .stroke_id = 1, .colour = 2, .points = points(3)});
  receive(kFakesHost, Stroke{.owner = kFakesBeto, .stroke_id = 1, .colour = 1, .points = points(2)});
  const auto held = shared->view();
  receive(kFakesAna, Stroke{.owner = kFakesBeto, .stroke_id = 1, .colour = 2, .points = points(4)});
  receive(kFakesBeto, Stroke{.owner = kFakesBeto, .stroke_id = 7, .colour = 0, .points = points(1)});
  const auto later = shared->view();
  auto numbers = [](const InkStrokes& strokes) {
    std::vector<std::pair<std::uint8_t, std::size_t>> out;  // drawer's first byte, points
    for (const AnnotationStroke& s : strokes) out.emplace_back(s.drawer[0], s.points.size());
    return out;
  };
  using Seen = std::vector<std::pair<std::uint8_t, std::size_t>>;
  const Seen before{{0xA1, 3}, {0xC3, 2}};
  ASSERT_EQ(numbers(held->call.annotations.at(kFakesBeto)), before);
  ASSERT_EQ(numbers(later->call.annotations.at(kFakesBeto)), (Seen{{0xA1, 7}, {0xC3, 2}, {0xB2, 1}}))
      << "a batch lost or added twice";
  // Comparing the chunks compares which storage they point to and not what it holds, so equal
  // means shared between the views and unequal means copied.
  const auto& was = held->call.annotations.at(kFakesBeto).chunks();
  const auto& now = later->call.annotations.at(kFakesBeto).chunks();
  EXPECT_NE(was[0], now[0]) << "the extended stroke is copied, not changed under the held view";
  EXPECT_EQ(was[1], now[1]) << "a stroke the batch did not touch is shared";

  // Ana clears her own strokes; then strokes beyond the 300 a screen keeps push out the oldest.
  receive(kFakesAna, proto::ClearStrokes{.owner = kFakesBeto, .all = false});
  const auto cleared = shared->view();
  ASSERT_EQ(numbers(cleared->call.annotations.at(kFakesBeto)), (Seen{{0xC3, 2}, {0xB2, 1}}));
  // Ana's stroke stood first, so the host's moves from place 1 to place 0 while remaining the very
  // same chunk.
  EXPECT_EQ(cleared->call.annotations.at(kFakesBeto).chunks()[0], now[1]) << "a clearing copies no kept stroke";
  for (std::uint32_t n = 100; n < 100 + 300; ++n)
    receive(kFakesBeto, Stroke{.owner = kFakesBeto, .stroke_id = n, .colour = 0, .points = points(1)});
  const auto full = shared->view();
  ASSERT_EQ(full->call.annotations.at(kFakesBeto).size(), 300u);
  // Two strokes were left, and 300 new ones numbered 100 to 399 follow, so exactly those two have
  // to go.
  EXPECT_EQ(full->call.annotations.at(kFakesBeto).front().number, 100u) << "the two oldest pushed out";
  EXPECT_EQ(numbers(held->call.annotations.at(kFakesBeto)), before) << "the held view changed";
  EXPECT_EQ(numbers(cleared->call.annotations.at(kFakesBeto)), (Seen{{0xC3, 2}, {0xB2, 1}}));
}

TEST_F(RoomControl, ClearingAllNeedsTheScreensOwnerOrTheHost) {
  struct Case {
    const char* what;
    PersonKey sender;
    bool all;
    std::size_t left;  // of Ana's, Beto's and the host's strokes over Ana's screen
  };
  const Case cases[] = {
      {"owner clears all", kFakesAna, true, 0},
      {"host clears all", kFakesHost, true, 0},
      {"someone else asking for all clears only their own", kFakesBeto, true, 2},
      {"owner without all clears only their own", kFakesAna, false, 2},
  };
  for (const auto& c : cases) {
    {
      // Each case starts over with one stroke by each of the three, so `left` is 0 when everything
      // goes and 2 when only the sender's own does.
      auto state = shared->lock();
      state->annotations.clear();
      for (const PersonKey& drawer : {kFakesAna, kFakesBeto, kFakesHost})
        add_annotation(*state, kFakesAna, drawer, 1, 0, {});
    }
    receive(c.sender, proto::ClearStrokes{.owner = kFakesAna, .all = c.all});
    auto state = shared->lock();
    EXPECT_EQ(state->annotations[kFakesAna].size(), c.left) << c.what;
    for (const auto& s : state->annotations[kFakesAna]) EXPECT_NE(s.drawer, c.sender) << c.what;
  }
  // Without the call's room nobody is host.
  room.reset();
  {
    auto state = shared->lock();
    for (const PersonKey& drawer : {kFakesAna, kFakesBeto}) add_annotation(*state, kFakesAna, drawer, 2, 0, {});
  }
  receive(kFakesHost, proto::ClearStrokes{.owner = kFakesAna, .all = true});
  auto state = shared->lock();
  // The last case left the strokes of Beto and the host, and the lines above added one each by Ana
  // and Beto. Of these four, only the host's goes.
  EXPECT_EQ(state->annotations[kFakesAna].size(), 3u) << "only the former host's own stroke goes";
  for (const auto& s : state->annotations[kFakesAna]) EXPECT_NE(s.drawer, kFakesHost);
}

TEST_F(RoomControl, OwnStrokesAndClearingsAreKeptAndSent) {
  // The user's points come packed, x in the low 16 bits and y in the high ones, and are sent as
  // pairs: 1 | 2 << 16 becomes (1, 2), and a bare 3 becomes (3, 0).
  command(command::AnnotationStroke{.points = {1u | 2u << 16, 3u}, .owner = kFakesAna, .stroke_id = 9, .colour = 3});
  command(command::ClearAnnotations{.all = true, .owner = kFakesBeto});
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<proto::Stroke>(out[0].message),
            (proto::Stroke{.owner = kFakesAna, .stroke_id = 9, .colour = 3, .points = {{1, 2}, {3, 0}}}));
  // The request is sent as the user made it, even for a screen that isn't theirs; whether `all` is
  // honoured is decided by each receiver, as in the test above.
  EXPECT_EQ(std::get<proto::ClearStrokes>(out[1].message), (proto::ClearStrokes{.owner = kFakesBeto, .all = true}));
  EXPECT_EQ(shared->lock()->annotations[kFakesAna][0].drawer, own_key);

  // Neither owner nor host: only the user's own strokes go.
  {
    auto state = shared->lock();
    add_annotation(*state, kFakesBeto, kFakesBeto, 1, 0, {});
    add_annotation(*state, kFakesBeto, own_key, 1, 0, {});
  }
  command(command::ClearAnnotations{.all = true, .owner = kFakesBeto});
  ASSERT_EQ(shared->lock()->annotations[kFakesBeto].size(), 1u);
  // The user's own standing as host comes from this flag, whereas a sender's is judged by the
  // room's inviter.
  host = true;
  command(command::ClearAnnotations{.all = true, .owner = kFakesBeto});
  EXPECT_TRUE(shared->lock()->annotations[kFakesBeto].empty());
}

// ---- host actions -----------------------------------------------------------------------

TEST_F(RoomControl, HostActionsComeOnlyFromTheInviter) {
  // The recorder keeps only a notice's place in the variant, so the expected place is taken from a
  // real notice and stays right if the kinds are reordered.
  const std::size_t share_stop = EngineNotice(notice::ShareStopAsked{}).index();
  receive(kFakesAna, proto::HostAction{proto::HostActionKind::Mute});
  receive(kFakesAna, proto::HostAction{proto::HostActionKind::StopShare});
  {
    auto state = shared->lock();
    EXPECT_TRUE(state->mic_open) << "Ana is not the host";
    EXPECT_EQ(state->notice, "");
    EXPECT_TRUE(state->ui_events.empty());
  }
  EXPECT_TRUE(recorded.microphone.empty());
  EXPECT_TRUE(recorded.told.empty());
  // A request to speak only makes sense to a muted user, so it is ignored here and takes effect
  // after the mute below.
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::AskToSpeak});
  EXPECT_FALSE(shared->lock()->speak_requested) << "the microphone is open already";
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::Mute});
  {
    auto state = shared->lock();
    EXPECT_FALSE(state->mic_open);
    EXPECT_EQ(state->notice, kHostMutedText);
    ASSERT_EQ(state->ui_events.size(), 1u);
    EXPECT_EQ(std::get<ui_event::HostMessage>(state->ui_events[0]).text, kHostMutedText);
  }
  EXPECT_EQ(recorded.microphone, std::vector<bool>{false}) << "the capture stops and the voice track is muted";
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::AskToSpeak});
  {
    auto state = shared->lock();
    EXPECT_TRUE(state->speak_requested);
    EXPECT_TRUE(std::holds_alternative<ui_event::SpeakRequest>(state->ui_events.back()));
  }
  command(command::AnswerSpeakRequest{.open = true});
  {
    auto state = shared->lock();
    EXPECT_FALSE(state->speak_requested);
    EXPECT_TRUE(state->mic_open);
  }
  EXPECT_EQ(recorded.microphone, (std::vector<bool>{false, true}));
  // Room control does not end the share itself: it shows the text and passes a notice on to the
  // feature that shares.
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::StopShare});
  EXPECT_EQ(shared->lock()->notice, kHostStoppedShareText);
  EXPECT_EQ(recorded.told, std::vector<std::size_t>{share_stop}) << "the sharing control is told to stop";

  room.reset();  // the call's room is gone: nobody is host
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::Mute});
  EXPECT_TRUE(shared->lock()->mic_open);
  EXPECT_EQ(recorded.microphone.size(), 2u);
}

TEST_F(RoomControl, OnlyTheHostSendsHostRequests) {
  // The command still counts as handled, which the fakes' `command` asserts; it just sends nothing
  // while the user is not the host.
  command(command::HostRequest{.action = HostActionKind::Mute, .person = kFakesAna});
  EXPECT_TRUE(sent().empty());
  host = true;
  command(command::HostRequest{.action = HostActionKind::AskToSpeak, .person = kFakesAna});
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kFakesAna);
  EXPECT_EQ(std::get<proto::HostAction>(out[0].message).kind, HostActionKind::AskToSpeak);
}

// ---- publishing -------------------------------------------------------------------------

// What leaves the record as it was publishes no view (the window would take and draw the
// same call again), while a change still publishes one.
TEST_F(RoomControl, WhatChangesNothingPublishesNoView) {
  // A share must run, or the request for control from nobody would be turned away for lack of a
  // share and its case would not test the unknown sender.
  share();
  const PersonKey nobody = key_of(0x55);
  const proto::Cursor cursor{.x = 1, .y = 1, .on_screen = true, .pressed = false};
  // Gives the clearing cases something to leave alone: Ana's stroke lies over Beto's screen, so
  // Beto clearing only his own finds none there.
  receive(kFakesAna, proto::Stroke{.owner = kFakesBeto, .stroke_id = 1, .colour = 2, .points = points(2)});
  shared->lock()->notice = "otro aviso";
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"a cursor of somebody who shares nothing", [&] { receive(kFakesAna, cursor); }},
      {"a cursor of nobody in the call", [&] { receive(nobody, cursor); }},
      {"a stroke over the screen of nobody in the call",
       [&] { receive(kFakesAna, proto::Stroke{.owner = nobody, .stroke_id = 2, .colour = 2, .points = points(2)}); }},
      {"a request for control from nobody in the call", [&] { receive(nobody, proto::RequestControl{}); }},
      {"a grant from nobody in the call", [&] { receive(nobody, proto::Grant{.mouse = true}); }},
      {"a clearing of strokes its sender never drew",
       [&] { receive(kFakesBeto, proto::ClearStrokes{.owner = kFakesBeto, .all = false}); }},
      {"a clearing over a screen without strokes",
       [&] { receive(kFakesAna, proto::ClearStrokes{.owner = kFakesAna, .all = true}); }},
      {"the host asking to speak while the microphone is open",
       [&] { receive(kFakesHost, proto::HostAction{proto::HostActionKind::AskToSpeak}); }},
      {"asking control of nobody in the call", [&] { command(command::RequestControl{.person = nobody}); }},
      {"clearing one's own strokes where there are none",
       [&] { command(command::ClearAnnotations{.all = false, .owner = kFakesBeto}); }},
      {"the cut's notice going when another notice shows",
       [&] {
         // Set by hand as if a cut's notice had been shown, while another text is on show. Once
         // the time is up the tick must leave that text and must not publish either.
         record.control_cut_shown_at = clock.now();
         clock.advance(kControlCutShownFor + std::chrono::seconds(1));
         EXPECT_FALSE(event(Tick{}));
       }},
      {"marking a line nobody wrote", [&] { mark_chat_line(*shared, 12345, ChatDelivery::NotSent); }},
  };
  for (const Case& c : cases) {
    // Read anew for each case, so a view published by one case is not blamed on the next.
    const std::uint64_t before = shared->view()->version;
    c.act();
    EXPECT_EQ(shared->view()->version, before) << c.what;
  }
  EXPECT_EQ(shared->read()->notice, "otro aviso");
  ASSERT_EQ(shared->read()->annotations.at(kFakesBeto).size(), 1u) << "the strokes that were there stay";

  // A change publishes one view.
  shared->lock()->participants[0].shares_screen = true;
  // Read after the row was changed, because that change publishes a view of its own and must not
  // be counted.
  const std::uint64_t before = shared->view()->version;
  receive(kFakesAna, cursor);
  EXPECT_EQ(shared->view()->version, before + 1) << "a sharing person's cursor";
  ASSERT_TRUE(shared->view()->call.participants[0].cursor.has_value());
}

// A delivery mark lands on its own line only, the oldest of the user's lines as well as
// the newest, among others' lines.
TEST_F(RoomControl, ADeliveryMarkLandsOnItsOwnLine) {
  for (int i = 0; i < 3; ++i) {
    command(command::SendChat{.text = "mía " + std::to_string(i)});  // lines 1, 2, 3
    receive(kFakesAna, proto::Chat{.text = "de Ana"});
  }
  mark_chat_line(*shared, 1, ChatDelivery::NotSent);
  mark_chat_line(*shared, 3, ChatDelivery::Waiting);
  mark_chat_line(*shared, 9, ChatDelivery::NotSent);  // no such line
  std::vector<std::pair<std::string, ChatDelivery>> marks;
  const auto view = shared->view();
  const ChatLines& chat = view->call.chat;
  for (std::size_t i = 0; i < chat.size(); ++i) {
    if (chat[i].mine) marks.emplace_back(chat[i].text, chat[i].delivery);
  }
  const std::vector<std::pair<std::string, ChatDelivery>> want{
      {"mía 0", ChatDelivery::NotSent}, {"mía 1", ChatDelivery::Sent}, {"mía 2", ChatDelivery::Waiting}};
  EXPECT_EQ(marks, want);
}

// ---- cursors ----------------------------------------------------------------------------

TEST_F(RoomControl, CursorsOfSharingPeopleAndTheirPressTime) {
  receive(kFakesAna, proto::Cursor{.x = 65535, .y = 0, .on_screen = true, .pressed = true});
  EXPECT_FALSE(row(kFakesAna).cursor.has_value()) << "Ana shares no screen";
  shared->lock()->participants[0].shares_screen = true;

  const rt::MonoTime t0 = clock.now();
  receive(kFakesAna, proto::Cursor{.x = 65535, .y = 32768, .on_screen = true, .pressed = true});
  auto c = row(kFakesAna).cursor;
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->x, 1.0f);
  // 32768 / 65535 is 0.500008, just over a half, hence the tolerance, while 65535 gives exactly 1.
  EXPECT_NEAR(c->y, 0.5f, 1e-4);
  EXPECT_TRUE(c->visible && c->pressed);
  EXPECT_EQ(c->pressed_at, t0) << "a first cursor held";

  // The press time marks the start of the latest press. Taken at t0, it stays through 100 ms of
  // holding and through the release at 200 ms, and moves only with the new press at 300 ms.
  clock.advance(std::chrono::milliseconds(100));
  receive(kFakesAna, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = true});
  EXPECT_EQ(row(kFakesAna).cursor->pressed_at, t0) << "still held";
  clock.advance(std::chrono::milliseconds(100));
  receive(kFakesAna, proto::Cursor{.x = 1, .y = 1, .on_screen = false, .pressed = false});
  EXPECT_EQ(row(kFakesAna).cursor->pressed_at, t0) << "released: kept";
  clock.advance(std::chrono::milliseconds(100));
  receive(kFakesAna, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = true});
  EXPECT_EQ(row(kFakesAna).cursor->pressed_at, clock.now()) << "pressed again";

  receive(kFakesBeto, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = false});
  EXPECT_FALSE(row(kFakesBeto).cursor.has_value());
  shared->lock()->participants[1].shares_screen = true;
  receive(kFakesBeto, proto::Cursor{.x = 1, .y = 1, .on_screen = true, .pressed = false});
  EXPECT_FALSE(row(kFakesBeto).cursor->pressed_at.has_value()) << "a first cursor not held has no press";
}

TEST_F(RoomControl, ThePointerIsSentWhileSharingAndItsHidingAlways) {
  ASSERT_TRUE(event(CursorMoved{.position = 5u | 6u << 16, .visible = true}));
  EXPECT_TRUE(sent().empty()) << "no share runs";
  // Sent although no share runs, so the others do not keep showing a pointer that is gone. It goes
  // out as a default Cursor, the first of the two messages below.
  event(CursorMoved{.position = 0, .visible = false});
  share();
  event(CursorMoved{.position = 5u | 6u << 16, .visible = true, .pressed = true});
  EXPECT_FALSE(event(Tick{}));
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].to);
  EXPECT_EQ(std::get<proto::Cursor>(out[0].message), (proto::Cursor{}));
  EXPECT_EQ(std::get<proto::Cursor>(out[1].message),
            (proto::Cursor{.x = 5, .y = 6, .on_screen = true, .pressed = true}));
}

// ---- remote control ---------------------------------------------------------------------

TEST_F(RoomControl, RequestsAndGrantsReachTheRows) {
  receive(kFakesAna, proto::RequestControl{});
  EXPECT_FALSE(row(kFakesAna).asks_control) << "not sharing";
  share();
  receive(kFakesAna, proto::RequestControl{});
  EXPECT_TRUE(row(kFakesAna).asks_control);
  {
    auto state = shared->lock();
    ASSERT_EQ(state->ui_events.size(), 1u);
    const auto& r = std::get<ui_event::ControlRequest>(state->ui_events[0]);
    EXPECT_EQ(r.name, "Ana");
    EXPECT_EQ(r.person, kFakesAna);
  }
  // The four flags keep their order on the way into the row: the first and the last are set,
  // giving {1, 0, 0, 1}.
  receive(kFakesBeto, proto::Grant{.mouse = true, .keyboard = false, .grant_flag_2 = false, .grant_flag_3 = true});
  EXPECT_EQ(row(kFakesBeto).granted_to_me, (std::array<std::uint8_t, 4>{1, 0, 0, 1}));

  command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = kFakesAna});
  EXPECT_FALSE(row(kFakesAna).asks_control);
  EXPECT_EQ(row(kFakesAna).granted_by_me, (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  command(command::RequestControl{.person = kFakesBeto});
  // Only the two commands sent anything; receiving a request or a grant is not answered by itself.
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, kFakesAna);
  EXPECT_EQ(std::get<proto::Grant>(out[0].message), (proto::Grant{.mouse = true, .keyboard = true}));
  EXPECT_EQ(out[1].to, kFakesBeto);
  EXPECT_TRUE(std::holds_alternative<proto::RequestControl>(out[1].message));
}

// Notices go when what they report has ended: the host's mute once the microphone opens;
// a cut of control after a while, or once control is given again. A later notice stays.
TEST_F(RoomControl, NoticesEndWithWhatTheyReport) {
  auto notice = [&] { return shared->lock()->notice; };
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::Mute});
  EXPECT_EQ(notice(), kHostMutedText);
  command(command::AnswerSpeakRequest{.open = true});
  EXPECT_EQ(notice(), "");

  command(command::CutRemoteControl{});
  EXPECT_EQ(notice(), kControlCutText);
  // One millisecond short of the limit the notice still shows, and at exactly the limit it goes.
  clock.advance(kControlCutShownFor - std::chrono::milliseconds(1));
  EXPECT_FALSE(event(Tick{}));
  EXPECT_EQ(notice(), kControlCutText);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(event(Tick{})) << "the tick goes on to the others";
  EXPECT_EQ(notice(), "");

  command(command::CutRemoteControl{});
  command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kFakesAna});
  EXPECT_EQ(notice(), "") << "control given again";

  command(command::CutRemoteControl{});
  // This text replaces the cut's while the cut's time is still running. When that time is up, the
  // tick may clear only the cut's own text.
  receive(kFakesHost, proto::HostAction{proto::HostActionKind::StopShare});
  clock.advance(kControlCutShownFor);
  event(Tick{});
  EXPECT_EQ(notice(), kHostStoppedShareText);
}

// The asker's request waits for the sharer's answer: a grant, or a refusal (a grant of
// nothing, which the sharer's "No" sends and which also ends the request on that side).
TEST_F(RoomControl, AnAskWaitsForTheSharersAnswer) {
  command(command::RequestControl{.person = kFakesBeto});
  EXPECT_TRUE(row(kFakesBeto).control_asked);
  EXPECT_FALSE(row(kFakesAna).control_asked);
  receive(kFakesBeto, proto::Grant{});
  EXPECT_FALSE(row(kFakesBeto).control_asked) << "refused";
  command(command::RequestControl{.person = kFakesBeto});
  receive(kFakesBeto, proto::Grant{.mouse = true});
  EXPECT_FALSE(row(kFakesBeto).control_asked) << "granted";

  share();
  receive(kFakesAna, proto::RequestControl{});
  ASSERT_TRUE(row(kFakesAna).asks_control);
  (void)sent();
  // A refusal travels as a grant with no flag set. What was sent before has been taken away just
  // above, so `out` holds this answer alone.
  command(command::GrantControl{.flags = {0, 0, 0, 0}, .person = kFakesAna});
  EXPECT_FALSE(row(kFakesAna).asks_control);
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kFakesAna);
  EXPECT_EQ(std::get<proto::Grant>(out[0].message), proto::Grant{});
}

TEST_F(RoomControl, InputPassesTheGateOnlyWhileSharingAndGranted) {
  const RemoteInput move = proto::MouseMove{10, 20};
  receive(kFakesAna, proto::Input{move});
  // The grant is given before any share. It stays in force, and Ana's input starts to pass once
  // the share begins, without a second grant.
  command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kFakesAna});
  receive(kFakesAna, proto::Input{move});
  EXPECT_TRUE(injector->seen.empty()) << "not sharing";

  share(true, {5, 6, 300, 200});
  receive(kFakesBeto, proto::Input{move});
  EXPECT_TRUE(injector->seen.empty()) << "Beto has no grant";
  receive(kFakesAna, proto::Input{proto::Key{30, false, true}});
  EXPECT_TRUE(injector->seen.empty()) << "mouse only";
  receive(kFakesAna, proto::Input{move});
  ASSERT_EQ(injector->seen.size(), 1u);
  EXPECT_EQ(injector->seen[0].area, (platform::ScreenRect{5, 6, 300, 200}));
  EXPECT_EQ(injector->seen[0].window, 77u) << "a window share is confined to its window";

  command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = kFakesAna});
  // None of these is passed on, although the keyboard is granted now. 127 just below is the
  // highest code that passes.
  for (std::uint16_t code : {91, 92, 128, 300}) receive(kFakesAna, proto::Input{proto::Key{code, true, true}});
  EXPECT_EQ(injector->seen.size(), 1u) << "system keys and codes above 127 are refused";
  receive(kFakesAna, proto::Input{proto::Key{127, false, true}});
  EXPECT_EQ(injector->seen.size(), 2u);

  // Only the flag changes; the grant and the area stay as they were, so this shows that the flag
  // alone closes the gate.
  sharing.store(false);
  receive(kFakesAna, proto::Input{move});
  EXPECT_EQ(injector->seen.size(), 2u) << "the share ended";
}

TEST_F(RoomControl, ABurstOfTwoHundredThenFiveHundredASecond) {
  share();
  command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kFakesAna});
  for (int i = 0; i < 250; ++i) receive(kFakesAna, proto::Input{proto::MouseMove{1, 1}});
  EXPECT_EQ(injector->seen.size(), 200u);
  // Ten milliseconds at 500 a second bring back 5, so of the next ten moves five pass: 200 + 5 =
  // 205. The clock stands still during each run of moves, which makes both counts exact.
  clock.advance(std::chrono::milliseconds(10));
  for (int i = 0; i < 10; ++i) receive(kFakesAna, proto::Input{proto::MouseMove{1, 1}});
  EXPECT_EQ(injector->seen.size(), 205u) << "10 ms refill five tokens";
}

TEST_F(RoomControl, HeldInputIsReleasedWhenControlEnds) {
  share();
  // Presses the left button and key 42 and leaves them down, while key 29 goes down and up again.
  // The record is then cleared, so what follows comes from the ending alone: releases for the
  // first two, in the order they were pressed, and none for 29.
  auto press_all = [&](const PersonKey& who) {
    command(command::GrantControl{.flags = {1, 1, 0, 0}, .person = who});
    for (const proto::Input& input : held_input_presses()) receive(who, input);
    injector->seen.clear();
  };
  const std::vector<platform::InputEvent> released = held_input_released();
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"grant withdrawn",
       [&] {
         command(command::GrantControl{.flags = {0, 0, 0, 0}, .person = kFakesAna});
       }},
      {"control cut for everyone", [&] { command(command::CutRemoteControl{}); }},
      {"grant changed",
       [&] {
         command(command::GrantControl{.flags = {1, 0, 0, 0}, .person = kFakesAna});
       }},
  };
  for (const auto& c : cases) {
    press_all(kFakesAna);
    // The grant in press_all may cause a release of its own, so the count is taken after it.
    const int releases_of_all = injector->releases_of_all;
    c.end();
    flush_remote_input(remote);
    EXPECT_EQ(injector->inputs(), released) << c.what;
    EXPECT_EQ(injector->releases_of_all, releases_of_all + 1) << c.what << ": and whatever the system still holds";
    injector->seen.clear();
    // A key and not a move, because the changed grant still allows the mouse; the keyboard is what
    // all three endings take away.
    receive(kFakesAna, proto::Input{proto::Key{30, false, true}});
    EXPECT_TRUE(injector->seen.empty()) << c.what << ": no more keys";
  }

  // Cutting control tells everyone and clears every row (its notice went when control was
  // given again).
  EXPECT_TRUE(shared->lock()->notice.empty());
  std::vector<SentMessage> out = sent();
  // Grants name the person they are for, so the message without an addressee is the cut's, and its
  // empty grant withdraws control from everyone at once.
  const auto cut = std::find_if(out.begin(), out.end(), [](const SentMessage& s) { return !s.to; });
  ASSERT_NE(cut, out.end());
  EXPECT_EQ(std::get<proto::Grant>(cut->message), proto::Grant{});
}

}  // namespace
}  // namespace vokari::testkit
