/*
 * Carries the exchanges of a call's room both ways: control requests and grants, remote input,
 * chat, pointers, strokes and host actions. handle_peer_message applies what people send to the
 * shared call state, checking the sender's standing where the action needs it.
 * handle_room_control_command applies the user's commands and sends the matching messages, and
 * handle_room_control_event passes on the local pointer and ends the notice of a cut. Strokes lie
 * beside an index that find_stroke rebuilds when the two disagree. State locks are released before
 * a message is sent or the microphone is switched.
 */
#include "src/engine/room_control.h"

#include <algorithm>
#include <chrono>

#include "src/engine/peer_messages.h"
#include "src/proto/names.h"
#include "src/proto/sealed.h"
#include "src/proto/unicode.h"
#include "utils/log.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace {

inline constexpr std::size_t kMaxKeptChat = 500;
// A received stroke message above this is dropped whole, while a stroke that reaches
// kMaxStrokePoints is cut off there and keeps what it has.
inline constexpr std::size_t kMaxStrokePointsPerMessage = 256;
inline constexpr std::size_t kMaxStrokePoints = 4000;
// Counted for each screen owner, whoever drew the strokes; one more pushes out the oldest.
inline constexpr std::size_t kMaxStrokesPerOwner = 300;

// The pointer is good only while the lock is held and the rows are not added to or removed;
// nullptr when nobody has the key.
ParticipantRow* row_of(SharedCallState& state, const PersonKey& key) {
  auto it = std::find_if(state.participants.begin(), state.participants.end(),
                         [&](const ParticipantRow& r) { return r.key == key; });
  return it == state.participants.end() ? nullptr : &*it;
}
const ParticipantRow* row_of(const SharedCallState& state, const PersonKey& key) {
  auto it = std::find_if(state.participants.begin(), state.participants.end(),
                         [&](const ParticipantRow& r) { return r.key == key; });
  return it == state.participants.end() ? nullptr : &*it;
}

// The order mouse, keyboard, flag 2, flag 3 is the one GrantControl reads its flags in, so
// granted_to_me and granted_by_me can be compared byte by byte.
std::array<std::uint8_t, 4> bytes_of(const proto::Grant& g) {
  return {std::uint8_t(g.mouse), std::uint8_t(g.keyboard), std::uint8_t(g.grant_flag_2), std::uint8_t(g.grant_flag_3)};
}

// What the user shares, while a share runs.
std::optional<ShareChoice> own_share(const RoomControlLinks& links) {
  if (!links.sharing.load(std::memory_order_acquire)) return std::nullopt;
  return links.shared.read()->current_share;
}

// Whether the host may act: the call's room exists and `key` invited everyone to it.
bool is_host_key(const RoomControlLinks& links, const PersonKey& key) {
  return links.room && links.room->inviter == key;
}

// x takes the low 16 bits and y the high ones: x = 3, y = 2 gives 2 × 65536 + 3 = 131075.
// unpack_point reverses it.
std::uint32_t pack_point(const proto::StrokePoint& p) { return std::uint32_t{p.x} | std::uint32_t{p.y} << 16; }

proto::StrokePoint unpack_point(std::uint32_t v) {
  return {static_cast<std::uint16_t>(v & 0xFFFF), static_cast<std::uint16_t>(v >> 16)};
}

// Indexes `strokes` anew, the first stroke as serial 0; a stroke listed twice is found at
// its first place, as a walk of the list would find it.
void index_strokes(InkIndex& index, const InkStrokes& strokes) {
  index.serials.clear();
  // Serials equal list positions right after this; they drift apart only as add_annotation drops
  // strokes from the front and raises `first`.
  index.first = 0;
  for (std::size_t i = 0; i < strokes.size(); ++i) index.serials.try_emplace({strokes[i].drawer, strokes[i].number}, i);
}

// The place of the stroke (drawer, number) in `strokes`, through the index. An index that
// does not match the list (strokes removed without it) is made anew from the list first.
std::optional<std::size_t> find_stroke(InkIndex& index, const InkStrokes& strokes, const PersonKey& drawer,
                                       std::uint32_t number) {
  // A differing count is the cheap sign that the list changed without the index. A change that
  // keeps the count is caught by the comparison further down.
  if (index.serials.size() != strokes.size()) index_strokes(index, strokes);
  auto it = index.serials.find({drawer, number});
  if (it == index.serials.end()) return std::nullopt;
  // A stroke's position is its serial less `first`: after two strokes were dropped from the front,
  // serial 7 lies at place 5. The range is checked before subtracting, because a serial below
  // `first` would wrap around.
  if (it->second >= index.first && it->second - index.first < strokes.size()) {
    const std::size_t at = static_cast<std::size_t>(it->second - index.first);
    // The stroke found must itself match, or a stale index would add points to somebody else's
    // stroke.
    if (strokes[at].drawer == drawer && strokes[at].number == number) return at;
  }
  // The index was stale in spite of its matching size. After the rebuild `first` is 0, so the
  // serial is the position.
  index_strokes(index, strokes);
  it = index.serials.find({drawer, number});
  if (it == index.serials.end()) return std::nullopt;
  return static_cast<std::size_t>(it->second);
}

// Removes from `owner`'s strokes every stroke that the clearing covers: all of them, or
// the ones `drawer` drew. With none to remove the record is left alone.
void clear_strokes(SharedCall::Guard& state, const PersonKey& owner, bool all, const PersonKey& drawer) {
  const auto seen = state.seen().annotations.find(owner);
  if (seen == state.seen().annotations.end()) return;
  const InkStrokes& strokes = seen->second;
  bool any = false;
  // Looks through the read-only view and stops at the first stroke covered, so a clearing without
  // effect takes no write access.
  for (std::size_t i = 0; i < strokes.size() && !any; ++i) any = all || strokes[i].drawer == drawer;
  if (!any) return;
  // Looked up again through the writable state; the iterator above belongs to the read-only view.
  auto it = state->annotations.find(owner);
  InkIndex& index = state->ink_index[owner];
  if (all) {
    it->second.clear();
    index = {};
  } else {
    // Strokes can go from the middle, which shifts the later ones by uneven amounts; raising
    // `first` cannot express that, so the index is rebuilt.
    it->second.erase_if([&](const AnnotationStroke& s) { return s.drawer == drawer; });
    index_strokes(index, it->second);
  }
}

void on_remote_input(const RoomControlLinks& links, const PersonKey& sender, const proto::RemoteInput& input) {
  // Input that arrives when no share runs is dropped before the gate sees it.
  const std::optional<ShareChoice> share = own_share(links);
  if (!share) return;
  // The gate's time is in seconds since the call's start, as a fraction.
  const double now = std::chrono::duration<double>(links.clock.now() - links.started_at).count();
  // What gets injected is the gate's result, not the message, so its decision covers the exact
  // input replayed.
  auto admitted = proto::admit_remote_input(links.remote_control.gate, sender, input, now);
  if (!admitted) return;
  inject_remote_input(links.remote_control, links.remote_links, *admitted, links.remote_links.share_area.get(),
                      input_scope_of(*share));
}

void on_cursor(const RoomControlLinks& links, const PersonKey& sender, const proto::Cursor& c) {
  const rt::MonoTime now = links.clock.now();
  auto state = links.shared.lock();
  const ParticipantRow* seen = row_of(state.seen(), sender);
  // A pointer is shown only over the picture of somebody who shares; one from another sender is
  // ignored.
  if (seen == nullptr || !seen->shares_screen) return;
  ParticipantRow* row = row_of(*state, sender);
  RemoteCursor cursor;
  // Scales the wire's 0 to 65535 to 0.0 to 1.0; 32768 becomes about 0.5.
  cursor.x = static_cast<float>(c.x) / 65535.0f;
  cursor.y = static_cast<float>(c.y) / 65535.0f;
  cursor.visible = c.on_screen;
  cursor.pressed = c.pressed;
  if (!row->cursor) {
    if (c.pressed) cursor.pressed_at = now;
  } else {
    // pressed_at marks the start of a press, not the latest report. Of the reports up, down, down,
    // the second sets it and the third keeps it; after letting go the last start remains.
    cursor.pressed_at = row->cursor->pressed_at;
    if (c.pressed && !row->cursor->pressed) cursor.pressed_at = now;
  }
  row->cursor = cursor;
}

void on_stroke(const RoomControlLinks& links, const PersonKey& sender, const proto::Stroke& s) {
  // Refused before the points are copied or the state is locked.
  if (s.points.size() > kMaxStrokePointsPerMessage) return;
  std::vector<std::uint32_t> points;
  points.reserve(s.points.size());
  for (const auto& p : s.points) points.push_back(pack_point(p));
  auto state = links.shared.lock();
  if (s.owner != links.own_key && row_of(state.seen(), s.owner) == nullptr) return;  // a screen of nobody in the call
  // The drawer is the sender of the message, not something the message claims, so nobody can add
  // to another person's stroke.
  add_annotation(*state, s.owner, sender, s.stroke_id, s.colour, points);
}

void on_host_action(const RoomControlLinks& links, const PersonKey& sender, proto::HostActionKind kind) {
  if (!is_host_key(links, sender)) return;
  switch (kind) {
    case proto::HostActionKind::Mute: {
      // This lock lasts for the one statement, so the microphone is switched without it; it is
      // taken afresh for the notice.
      links.shared.lock()->mic_open = false;
      links.microphone.set_open(false);
      auto state = links.shared.lock();
      state->notice = std::string(kHostMutedText);
      add_ui_event(*state, ui_event::HostMessage{.text = std::string(kHostMutedText)});
      break;
    }
    case proto::HostActionKind::AskToSpeak: {
      auto state = links.shared.lock();
      // With the microphone already open there is nothing to ask, and no request or event is made.
      if (state.seen().mic_open) break;
      state->speak_requested = true;
      add_ui_event(*state, ui_event::SpeakRequest{});
      break;
    }
    case proto::HostActionKind::StopShare: {
      // What the user's own StopShare does: the share and its sound end.
      links.notices.tell(notice::ShareStopAsked{});
      // Locked only after the notice has been told, so its receivers do not run under this lock.
      auto state = links.shared.lock();
      state->notice = std::string(kHostStoppedShareText);
      add_ui_event(*state, ui_event::HostMessage{.text = std::string(kHostStoppedShareText)});
      break;
    }
  }
}

}  // namespace

void add_annotation(SharedCallState& state, const PersonKey& owner, const PersonKey& drawer, std::uint32_t number,
                    std::uint8_t colour, std::span<const std::uint32_t> points) {
  InkStrokes& strokes = state.annotations[owner];
  InkIndex& index = state.ink_index[owner];
  if (const std::optional<std::size_t> at = find_stroke(index, strokes, drawer, number)) {
    // With 3990 points stored and 25 arriving, room is 10 and the other 15 are dropped. The inner
    // min keeps the unsigned subtraction from wrapping if a stroke is already over the limit.
    const std::size_t room = kMaxStrokePoints - std::min(kMaxStrokePoints, strokes[*at].points.size());
    if (room == 0 || points.empty()) return;  // nothing to add: the stroke a view holds stays shared
    AnnotationStroke& s = strokes.mutable_at(*at);
    s.points.insert(s.points.end(), points.begin(), points.begin() + std::min(room, points.size()));
    return;
  }
  // The index entry is erased while the front stroke can still name it. Raising `first` then moves
  // the remaining strokes down one place without touching their serials.
  if (strokes.size() >= kMaxStrokesPerOwner) {
    index.serials.erase({strokes.front().drawer, strokes.front().number});
    ++index.first;
    strokes.pop_front();
  }
  AnnotationStroke stroke;
  stroke.points.assign(points.begin(), points.begin() + std::min(kMaxStrokePoints, points.size()));
  stroke.drawer = drawer;
  stroke.number = number;
  stroke.colour = colour;
  // find_stroke found no such key, so this insertion takes effect. With 300 strokes and `first` at
  // 0, the drop leaves 299 and `first` at 1; the new serial is 300 and its place 300 - 1 = 299.
  index.serials.emplace(std::pair{drawer, number}, index.first + strokes.size());
  strokes.push_back(std::move(stroke));
}

void add_received_chat(SharedCall& shared, std::string author, std::string_view text) {
  // Cleaned before locking, which keeps the text work out of the locked part.
  std::string cleaned = proto::clean_chat_text(text);
  auto state = shared.lock();
  // The event copies author and text, so it must come before both are moved into the chat entry.
  add_ui_event(*state, ui_event::Message{.title = author, .text = cleaned});
  const bool full = state->chat.size() >= kMaxKeptChat;
  state->chat.push_back(ChatEntry{.author = std::move(author), .text = std::move(cleaned), .mine = false});
  if (full) {
    state->chat.pop_front();
    // Counts lines lost at the front, by which positions in the kept list differ from those in the
    // whole chat.
    ++state->chat_dropped;
  }
}

void handle_peer_message(RoomControlRecord&, const RoomControlLinks& links, const PersonKey& sender,
                         const proto::RoomControl& message) {
  std::visit(Overload{
                 [&](const proto::RequestControl&) {
                   // A request is dropped when the user shares nothing that could be controlled.
                   if (!own_share(links)) return;
                   auto state = links.shared.lock();
                   // The read-only look comes first, so a sender without a row causes no write
                   // access.
                   if (row_of(state.seen(), sender) == nullptr) return;
                   ParticipantRow* row = row_of(*state, sender);
                   row->asks_control = true;
                   add_ui_event(*state, ui_event::ControlRequest{.name = row->name, .person = sender});
                 },
                 [&](const proto::Grant& g) {
                   auto state = links.shared.lock();
                   if (row_of(state.seen(), sender) == nullptr) return;
                   if (ParticipantRow* row = row_of(*state, sender)) {
                     row->granted_to_me = bytes_of(g);
                     // Every grant settles the user's open request, including one with all flags
                     // off, which is how a refusal or withdrawal arrives.
                     row->control_asked = false;
                   }
                 },
                 [&](const proto::Input& i) { on_remote_input(links, sender, i.input); },
                 [&](const proto::Chat& c) {
                   std::string author;
                   // A sender without a record still has the line shown, with an empty author.
                   if (auto person = links.people.find(sender); person != links.people.end())
                     author = person->second.name;
                   if (links.chat_seen) links.chat_seen->store(links.clock.now(), std::memory_order_release);
                   add_received_chat(links.shared, std::move(author), c.text);
                 },
                 [&](const proto::Cursor& c) { on_cursor(links, sender, c); },
                 [&](const proto::Stroke& s) { on_stroke(links, sender, s); },
                 [&](const proto::ClearStrokes& c) {
                   // Only the screen's owner or the host can clear everything. From anybody else
                   // the same message falls back to removing the sender's own strokes.
                   const bool all = c.all && (sender == c.owner || is_host_key(links, sender));
                   auto state = links.shared.lock();
                   clear_strokes(state, c.owner, all, sender);
                 },
                 [&](const proto::HostAction& a) { on_host_action(links, sender, a.kind); },
                 // File offers, answers and completions are the file transfer's; the reserved
                 // kinds are dropped.
                 [&](const auto&) {},
             },
             message);
}

// True means the command was dealt with here, even when nothing came of it, such as a blank chat
// line; the last case returns false for commands of other features.
bool handle_room_control_command(RoomControlRecord& record, const RoomControlLinks& links, const CallCommand& command) {
  using namespace command;
  return std::visit(
      Overload{
          [&](const RequestControl& c) {
            links.peers.send(c.person, proto::RequestControl{}, 0);
            auto state = links.shared.lock();
            // Stays set until a Grant from that person arrives and handle_peer_message clears it.
            if (row_of(state.seen(), c.person) != nullptr) row_of(*state, c.person)->control_asked = true;
            return true;
          },
          [&](const GrantControl& c) {
            const proto::Grant grant{c.flags[0] != 0, c.flags[1] != 0, c.flags[2] != 0, c.flags[3] != 0};
            if (grant.mouse || grant.keyboard || grant.grant_flag_2 || grant.grant_flag_3) {
              // A changed grant ends what the person held under the old one.
              const proto::RemoteControlGrant* before = links.remote_control.gate.grant_of(c.person);
              // Going from mouse and keyboard to mouse alone counts as changed, so held keys are
              // released before the new grant is entered. Repeating the same grant does not, and
              // leaves held input alone; a first grant has nothing to withdraw.
              const bool changed =
                  before != nullptr &&
                  (before->mouse != grant.mouse || before->keyboard != grant.keyboard ||
                   before->grant_flag_2 != grant.grant_flag_2 || before->grant_flag_3 != grant.grant_flag_3);
              if (changed) withdraw_remote_control(links.remote_control, links.remote_links, c.person);
              proto::grant_remote_control(links.remote_control.gate, c.person, grant.mouse, grant.keyboard,
                                          grant.grant_flag_2, grant.grant_flag_3);
            } else {
              withdraw_remote_control(links.remote_control, links.remote_links, c.person);
            }
            // Sent for an empty grant too, since withdraw_remote_control tells nobody.
            links.peers.send(c.person, grant, 0);
            auto state = links.shared.lock();
            if (ParticipantRow* row = row_of(*state, c.person)) {
              row->granted_by_me = c.flags;
              row->asks_control = false;
            }
            if (grant.mouse || grant.keyboard || grant.grant_flag_2 || grant.grant_flag_3) {
              clear_notice(*state, kControlCutText);  // control is on again
              // Stops the timer along with the notice, so a later Tick has nothing to expire.
              record.control_cut_shown_at.reset();
            }
            return true;
          },
          [&](const CutRemoteControl&) {
            end_remote_control(links.remote_control, links.remote_links);
            show_notice(links.shared, std::string(kControlCutText));
            // Starts the time after which a Tick removes the notice.
            record.control_cut_shown_at = links.clock.now();
            return true;
          },
          [&](const SendRemoteInput& c) {
            links.peers.send(c.person, proto::Input{c.input}, 0);
            return true;
          },
          [&](const SendChat& c) {
            // The text is cut to the limit first and then tested, so a line that is blank within
            // the limit is swallowed without being shown or sent.
            const std::string_view text = proto::first_characters(c.text, proto::kMaxChatCharacters);
            if (proto::trim_white_space(text).empty()) return true;
            // The line is shown first, so that its delivery can be marked on it.
            const std::uint64_t line = record.next_chat_line++;
            // The serial stored here goes out with the send below, which ties a delivery report to
            // this line.
            links.shared.lock()->chat.push_back(ChatEntry{.author = links.display_name,
                                                          .text = std::string(text),
                                                          .mine = true,
                                                          .delivery = ChatDelivery::Sent,
                                                          .serial = line});
            if (links.chat_seen) links.chat_seen->store(links.clock.now(), std::memory_order_release);
            links.peers.send(std::nullopt, proto::Chat{.text = std::string(text)}, line);
            return true;
          },
          [&](const command::AnnotationStroke& c) {
            // The temporary guard holds the lock for this whole call and lets go at the end of the
            // statement, before the sending.
            add_annotation(*links.shared.lock(), c.owner, links.own_key, c.stroke_id, c.colour, c.points);
            proto::Stroke stroke{.owner = c.owner, .stroke_id = c.stroke_id, .colour = c.colour, .points = {}};
            stroke.points.reserve(c.points.size());
            for (std::uint32_t p : c.points) stroke.points.push_back(unpack_point(p));
            links.peers.send(std::nullopt, std::move(stroke), 0);
            return true;
          },
          [&](const ClearAnnotations& c) {
            // Locally the same rule as for received clearings: without being the owner or host,
            // `all` shrinks to the user's own strokes. The message carries c.all unchanged, as
            // receivers apply the rule themselves.
            const bool all = c.all && (c.owner == links.own_key || links.host);
            {
              auto state = links.shared.lock();
              clear_strokes(state, c.owner, all, links.own_key);
            }
            links.peers.send(std::nullopt, proto::ClearStrokes{.owner = c.owner, .all = c.all}, 0);
            return true;
          },
          [&](const HostRequest& c) {
            // Without being host the command is used up and nothing is sent.
            if (links.host) links.peers.send(c.person, proto::HostAction{c.action}, 0);
            return true;
          },
          [&](const AnswerSpeakRequest& c) {
            {
              auto state = links.shared.lock();
              state->speak_requested = false;
              // A refusal only clears the request; the microphone and the notice of the muting
              // stay as they are.
              if (c.open) {
                state->mic_open = true;
                clear_notice(*state, kHostMutedText);
              }
            }
            // Outside the block above, so the state lock is already released.
            if (c.open) links.microphone.set_open(true);
            return true;
          },
          [&](const auto&) { return false; },
      },
      command);
}

bool handle_room_control_event(RoomControlRecord& record, const RoomControlLinks& links, const CallEvent& event) {
  if (std::holds_alternative<Tick>(event)) {
    // The notice of a cut says what happened, for a while; the tick goes on to the others.
    if (record.control_cut_shown_at && links.clock.now() - *record.control_cut_shown_at >= kControlCutShownFor) {
      record.control_cut_shown_at.reset();
      auto state = links.shared.lock();
      // Another notice may have replaced this one meanwhile, and that one must stay.
      if (state.seen().notice == kControlCutText) clear_notice(*state, kControlCutText);
    }
    return false;
  }
  const auto* moved = std::get_if<CursorMoved>(&event);
  if (moved == nullptr) return false;
  // Visible positions left over after the share's end are dropped, but a hidden report still goes
  // out so the others can take the pointer away.
  if (moved->visible && !links.sharing.load(std::memory_order_acquire)) return true;
  links.peers.send(std::nullopt,
                   proto::Cursor{.x = static_cast<std::uint16_t>(moved->position & 0xFFFF),
                                 .y = static_cast<std::uint16_t>(moved->position >> 16),
                                 .on_screen = moved->visible,
                                 .pressed = moved->pressed},
                   0);
  return true;
}

}  // namespace vokari::engine
