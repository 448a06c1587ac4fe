/*
 * Turns plain facts about a frame into decisions, with no window or clock of its own: the time,
 * the monitor's size and the settings come in as arguments. The caller holds the state, and only
 * the card list and its running sequence number are changed here. take_events asks notice_for
 * about each event that is not a knock and files the cards; expire_cards thins the same list and
 * notices_place measures it. Pacing stands apart: plan_frame_wait says when a frame is wanted,
 * frame_cap_wait how soon one may start.
 */
#include "src/ui/frame_rules.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "utils/overload.h"

namespace vokari::ui {

std::optional<float> next_zoom(float width_points, float current) {
  // Width times zoom stays the same when the zoom changes, so applying the result does not set off
  // another change. A window 2030 points wide at zoom 1 gives 530 / 1060 * 0.35 + 1 = 1.175; at
  // that zoom the product is still 2030 and nothing is returned.
  float z = (width_points * current - 1500.0f) / 1060.0f * 0.35f + 1.0f;
  z = std::min(std::max(z, 1.0f), 1.5f);
  if (std::fabs(current - z) > 0.02f) return z;
  return std::nullopt;
}

EventNotice notice_for(const engine::UiEvent& event) {
  namespace ev = engine::ui_event;
  EventNotice n;
  std::visit(Overload{
                 [&](const ev::Joined& e) { n.card = {e.name, "entró a la llamada", {}, 0, CardKind::Plain, {}}; },
                 [&](const ev::Left& e) {
                   n.card = {e.name, "salió de la llamada", {}, 0, CardKind::Plain, {}};
                   n.chime = Chime::Falling;
                 },
                 [&](const ev::Message& e) { n.card = {e.title, e.text, {}, 0, CardKind::Message, {}}; },
                 [&](const ev::ControlRequest& e) {
                   n.card = {e.name, "pide control", {}, 0, CardKind::ControlRequest, e.person};
                   n.asks_flash = true;
                 },
                 [&](const ev::SpeakRequest&) {
                   n.card = {"Anfitrión", "te pide que hables", {}, 0, CardKind::SpeakRequest, {}};
                   n.asks_flash = true;
                 },
                 [&](const ev::HostMessage& e) {
                   n.card = {"Anfitrión", e.text, {}, 0, CardKind::Plain, {}};
                   n.chime = Chime::Falling;
                 },
                 // The knock list shows who knocks; `take_events` makes no card of it.
                 [&](const ev::Knock&) { n.asks_flash = true; },
             },
             event);
  return n;
}

EventOutcome take_events(std::vector<engine::UiEvent> events, bool in_front, const Settings& settings, Instant now,
                         std::vector<NoticeCard>& cards, std::uint64_t& notice_seq) {
  Chime last = Chime::None;
  bool asks_flash = false;
  bool knocked = false;
  for (const auto& event : events) {
    if (std::holds_alternative<engine::ui_event::Knock>(event)) {
      knocked = true;
      continue;
    }
    EventNotice n = notice_for(event);
    // Overwritten by each event, so the last one that is not a knock decides; the flash request
    // instead sticks once set.
    last = n.chime;
    asks_flash = asks_flash || n.asks_flash;
    // Tested after the chime and flash are noted, so an event that leaves no card can still ring.
    // Only kept cards use up a sequence number.
    if (in_front || !settings.aviso) continue;
    n.card.created = now;
    n.card.sequence = notice_seq++;
    cards.push_back(std::move(n.card));
  }
  EventOutcome out;
  if (knocked) {
    if (settings.sonido) out.chime = Chime::Rising;
    out.flash = !in_front && settings.parpadeo;
  } else if (!events.empty()) {
    if (settings.sonido) out.chime = last;
    out.flash = asks_flash && !in_front && settings.parpadeo;
  }
  return out;
}

void expire_cards(std::vector<NoticeCard>& cards, Instant now) {
  std::erase_if(cards, [now](const NoticeCard& c) {
    if (c.kind != CardKind::Plain && c.kind != CardKind::Message) return false;
    // The cast drops fractions: a card 4.9 seconds old counts as 4 and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - c.created).count() >= 5;
  });
}

ToolbarPlace toolbar_place(std::size_t people, bool preview, float monitor_width) {
  ToolbarPlace p;
  // From the fifth person on the bar stops growing: six people give 510 + 112 = 622 points.
  p.width = 510.0f + 28.0f * static_cast<float>(std::min<std::size_t>(people, 4));
  p.height = preview ? 204.0f : 44.0f;
  p.first_x = (monitor_width - p.width) / 2.0f;
  p.first_y = 10.0f;
  return p;
}

std::optional<NoticesPlace> notices_place(const std::vector<NoticeCard>& cards, std::size_t knocking,
                                          float monitor_width, float monitor_height) {
  if (cards.empty() && knocking == 0) return std::nullopt;
  auto card_height = [](const NoticeCard& c) {
    return (c.kind == CardKind::ControlRequest || c.kind == CardKind::SpeakRequest) ? 96.0f : 62.0f;
  };
  float h = 96.0f * static_cast<float>(knocking);
  for (const auto& c : cards) h += card_height(c);
  NoticesPlace p;
  p.shown_knocking = knocking;
  p.shown_cards = cards.size();
  const float limit = monitor_height - 74.0f;
  if (h > limit) {
    // What fits above a line that counts the rest.
    h = 0;
    p.shown_knocking = p.shown_cards = 0;
    const std::size_t total = knocking + cards.size();
    for (std::size_t i = 0; i < total; ++i) {
      const float next = i < knocking ? 96.0f : card_height(cards[i - knocking]);
      // Stopping at the first entry that does not fit keeps what is shown a prefix of each list.
      // At monitor height 400 the limit is 326: two knocks and three plain cards need 378, so two
      // knocks and one card stay (254 + 28 = 282) and left_out is 2.
      if (h + next + kMoreLineHeight > limit) break;
      h += next;
      (i < knocking ? p.shown_knocking : p.shown_cards) += 1;
    }
    p.left_out = total - p.shown_knocking - p.shown_cards;
    h += kMoreLineHeight;
  }
  p.height = h;
  p.x = monitor_width - 340.0f - 14.0f;
  p.y = std::max(8.0f, monitor_height - h - 66.0f);
  return p;
}

std::optional<std::chrono::milliseconds> next_frame_wait(bool in_front, bool animating, bool sharing) {
  using std::chrono::milliseconds;
  if (in_front) return animating ? std::optional(milliseconds(0)) : std::nullopt;
  return sharing ? milliseconds(66) : milliseconds(200);
}

FrameWait plan_frame_wait(const FrameWaitFacts& f) {
  FrameWait next{.wait = next_frame_wait(f.in_front, f.animating, f.sharing)};
  // In the background there is a wait already, so the facts below count only in front with nothing
  // animating, and the first that holds wins.
  if (next.wait) return next;
  if (f.owed) return {.wait = std::chrono::milliseconds(0)};
  if (f.paced) return {.wait = *f.paced};
  if (f.watching) return {.wait = kLookEvery, .only_to_look = true};
  return next;
}

int frame_cap_hz(std::optional<int> refresh) { return refresh && *refresh >= 24 && *refresh <= 500 ? *refresh : 60; }

std::chrono::milliseconds frame_cap_wait(std::optional<int> refresh, std::chrono::steady_clock::duration since) {
  // The accepted range also keeps zero out of the division below.
  const int hz = frame_cap_hz(refresh);
  const auto interval = std::chrono::microseconds(1'000'000 / hz);
  if (since >= interval) return std::chrono::milliseconds(0);
  // Rounded up so that the frame does not start early: at 60 Hz, 10 ms after the last start, the
  // remaining 6.666 ms become 7.
  return std::chrono::ceil<std::chrono::milliseconds>(interval - since);
}

}  // namespace vokari::ui
