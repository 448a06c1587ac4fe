/*
 * Decides input by input what a person may do on the shared screen, and keeps a list of the
 * presses that must be undone when control ends. admit walks the grant, the bucket and the checks
 * for the kind of event, and stops at the first refusal. Grants and held presses sit in two maps
 * under the same key: admit adds presses and drops them on a matching release, and revoke turns
 * what is left into release events. The caller has to deliver those, because the gate forgets
 * them. The free functions at the end forward to these methods.
 */
#include "src/proto/gate.h"

#include <algorithm>
#include <cstdlib>

namespace vokari::proto {

namespace {

bool is_blocked_key(std::uint16_t scan_code) { return scan_code == 91 || scan_code == 92 || scan_code > 127; }

// The limit is inclusive; widened to int, -32768 has the magnitude 32768 and is refused.
bool wheel_in_range(std::int16_t v) { return std::abs(static_cast<int>(v)) <= 1200; }

// Whether `held` is the same held press as `press`.
bool same_press(const RemoteInput& held, const RemoteInput& press) {
  if (const auto* a = std::get_if<MouseButton>(&held)) {
    const auto* b = std::get_if<MouseButton>(&press);
    return b && a->button == b->button && a->pressed;
  }
  if (const auto* a = std::get_if<Key>(&held)) {
    const auto* b = std::get_if<Key>(&press);
    return b && a->scan_code == b->scan_code && a->extended == b->extended && a->pressed;
  }
  return false;
}

// admit stores only presses of buttons and keys, which is why std::get can count on a Key once
// MouseButton is ruled out.
RemoteInput release_of(const RemoteInput& held) {
  if (const auto* m = std::get_if<MouseButton>(&held)) return MouseButton{m->button, false};
  const auto& k = std::get<Key>(held);
  return Key{k.scan_code, k.extended, false};
}

}  // namespace

void RemoteControlGate::grant(const PublicKey& person, bool mouse, bool keyboard, bool grant_flag_2,
                              bool grant_flag_3) {
  auto [it, created] = grants_.try_emplace(person);
  (void)created;  // a new entry starts with a full bucket; an old one keeps its level
  it->second.mouse = mouse;
  it->second.keyboard = keyboard;
  it->second.grant_flag_2 = grant_flag_2;
  it->second.grant_flag_3 = grant_flag_3;
}

std::vector<RemoteInput> RemoteControlGate::revoke(const PublicKey& person) {
  if (auto it = grants_.find(person); it != grants_.end()) {
    // With the entry kept and its flags cleared, admit answers Revoked rather than NotAllowed, and
    // a later grant finds the used bucket, not a fresh 200 tokens.
    it->second.mouse = it->second.keyboard = it->second.grant_flag_2 = it->second.grant_flag_3 = false;
  }
  std::vector<RemoteInput> releases;
  if (auto it = held_.find(person); it != held_.end()) {
    releases.reserve(it->second.size());
    for (const RemoteInput& held : it->second) releases.push_back(release_of(held));
    held_.erase(it);
  }
  return releases;
}

std::vector<PublicKey> RemoteControlGate::granted_peers() const {
  std::vector<PublicKey> out;
  out.reserve(grants_.size());
  for (const auto& [key, grant] : grants_) out.push_back(key);
  return out;
}

std::expected<RemoteInput, InputRefusal> RemoteControlGate::admit(const PublicKey& person, const RemoteInput& input,
                                                                  double now) {
  // 1 to 3: the grant; the bucket is not touched.
  auto it = grants_.find(person);
  if (it == grants_.end()) return std::unexpected(InputRefusal::NotAllowed);
  RemoteControlGrant& g = it->second;
  if (!g.mouse && !g.keyboard && !g.grant_flag_2 && !g.grant_flag_3) return std::unexpected(InputRefusal::Revoked);
  const bool needs_keyboard = std::holds_alternative<Key>(input);
  // A Key needs the keyboard flag, the other kinds the mouse flag; a person with only grant_flag_2
  // or grant_flag_3 is refused here.
  if (!(needs_keyboard ? g.keyboard : g.mouse)) return std::unexpected(InputRefusal::NotAllowed);

  // 4 and 5: refill, then take one token.
  const double elapsed = std::max(0.0, now - g.last);
  // At 180 tokens, 0.1 s adds 50 and the cap brings 230 down to 200. A clock reading before the
  // last one adds nothing. The level is stored even if the input is then refused, so fractions of
  // a token add up over attempts.
  g.tokens = std::min(kBucketSize, g.tokens + kRefillPerSecond * elapsed);
  g.last = now;
  if (g.tokens < 1.0) return std::unexpected(InputRefusal::RateLimited);
  // Spent before the checks by kind, so an out-of-range event costs a token too.
  g.tokens -= 1.0;

  // 6: by kind.
  if (std::holds_alternative<MouseMove>(input)) return input;
  if (const auto* w = std::get_if<Wheel>(&input)) {
    if (!wheel_in_range(w->dx) || !wheel_in_range(w->dy)) return std::unexpected(InputRefusal::OutOfRange);
    return input;
  }
  if (const auto* k = std::get_if<Key>(&input)) {
    if (is_blocked_key(k->scan_code)) return std::unexpected(InputRefusal::OutOfRange);
    if (!k->pressed) {
      // A release is admitted even when no matching press is held; the erase keeps revoke from
      // releasing the key a second time.
      if (auto h = held_.find(person); h != held_.end()) {
        std::erase_if(h->second, [&](const RemoteInput& held) {
          const auto* hk = std::get_if<Key>(&held);
          return hk && hk->scan_code == k->scan_code && hk->extended == k->extended;
        });
      }
      return input;
    }
  } else {
    const auto& b = std::get<MouseButton>(input);
    if (!b.pressed) {
      if (auto h = held_.find(person); h != held_.end()) {
        std::erase_if(h->second, [&](const RemoteInput& held) {
          const auto* hb = std::get_if<MouseButton>(&held);
          return hb && hb->button == b.button;
        });
      }
      return input;
    }
  }

  // 7: remember the press, once. A press beyond the cap is refused: one admitted but not
  // remembered would outlive the person's control.
  std::vector<RemoteInput>& held = held_[person];
  const bool already =
      std::any_of(held.begin(), held.end(), [&](const RemoteInput& h) { return same_press(h, input); });
  // A repeated press passes without a second entry, so revoke yields one release for it. Testing
  // this before the cap lets repeats through while 32 presses are held; a 33rd different one is
  // refused.
  if (already) return input;
  if (held.size() >= kMaxHeldInputs) return std::unexpected(InputRefusal::OutOfRange);
  held.push_back(input);
  return input;
}

const RemoteControlGrant* RemoteControlGate::grant_of(const PublicKey& person) const {
  auto it = grants_.find(person);
  return it == grants_.end() ? nullptr : &it->second;
}

// The pointer leads into the map and dangles once revoke erases the list. Null means there is no
// list; after the last release an empty one remains.
const std::vector<RemoteInput>* RemoteControlGate::held_of(const PublicKey& person) const {
  auto it = held_.find(person);
  return it == held_.end() ? nullptr : &it->second;
}

void grant_remote_control(RemoteControlGate& gate, const PublicKey& person, bool mouse, bool keyboard,
                          bool grant_flag_2, bool grant_flag_3) {
  gate.grant(person, mouse, keyboard, grant_flag_2, grant_flag_3);
}

std::vector<RemoteInput> revoke_remote_control(RemoteControlGate& gate, const PublicKey& person) {
  return gate.revoke(person);
}

std::vector<PublicKey> granted_peers(const RemoteControlGate& gate) { return gate.granted_peers(); }

// A person listed twice adds releases only once, since the first revoke erases the list.
std::vector<RemoteInput> revoke_all_remote_control(RemoteControlGate& gate, const std::vector<PublicKey>& people) {
  std::vector<RemoteInput> out;
  for (const PublicKey& p : people) {
    std::vector<RemoteInput> r = gate.revoke(p);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

std::expected<RemoteInput, InputRefusal> admit_remote_input(RemoteControlGate& gate, const PublicKey& person,
                                                            const RemoteInput& input, double now) {
  return gate.admit(person, input, now);
}

}  // namespace vokari::proto
