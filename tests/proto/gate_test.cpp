/*
 * Tests the gate that decides whether a peer's mouse, wheel or key event is let through. Each test
 * builds its own gate, grants control and sends events with a time in seconds that it picks
 * itself, so no real clock is involved. Permission is checked first, then a token is taken from
 * the peer's bucket, then the values are checked for range. Presses let through are remembered as
 * held, and revoking returns the releases still owed for them.
 */
#include "src/proto/gate.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vokari::proto {
namespace {

PublicKey person(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

const PublicKey ana = person(1);
const PublicKey beto = person(2);

RemoteInput key_press(std::uint16_t code, bool extended = false) { return Key{code, extended, true}; }
RemoteInput key_release(std::uint16_t code, bool extended = false) { return Key{code, extended, false}; }
RemoteInput button(MouseButtonKind b, bool pressed) { return MouseButton{b, pressed}; }
const RemoteInput move = MouseMove{10, 20};

// Returns a value, so it has to use EXPECT and carry on. Reading error() from a result that holds
// an input would be undefined, hence the 255 for that case.
InputRefusal refusal(const std::expected<RemoteInput, InputRefusal>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? InputRefusal{255} : r.error();
}

TEST(Gate, GrantChecksComeFirstAndSpendNoToken) {
  RemoteControlGate gate;
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 0)), InputRefusal::NotAllowed);
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, key_press(30), 0)), InputRefusal::NotAllowed);

  grant_remote_control(gate, ana, false, true, false, false);
  EXPECT_TRUE(admit_remote_input(gate, ana, key_press(30), 0));
  // A new grant starts with 200 tokens, and the one admitted key press leaves 199.
  EXPECT_DOUBLE_EQ(gate.grant_of(ana)->tokens, 199.0);
  // 500 tries are more than the whole bucket holds. If refusals cost tokens, the answer would turn
  // into RateLimited on the way.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(refusal(admit_remote_input(gate, ana, move, 0)), InputRefusal::NotAllowed);
  }
  EXPECT_DOUBLE_EQ(gate.grant_of(ana)->tokens, 199.0);

  revoke_remote_control(gate, ana);
  for (int i = 0; i < 500; ++i) {
    // Sent at time 5 to show that a revoked peer's entry is frozen: neither the tokens nor the
    // time of the last refill moves.
    ASSERT_EQ(refusal(admit_remote_input(gate, ana, key_press(30), 5)), InputRefusal::Revoked);
  }
  EXPECT_DOUBLE_EQ(gate.grant_of(ana)->tokens, 199.0);
  EXPECT_DOUBLE_EQ(gate.grant_of(ana)->last, 0.0);

  // Only the last two flags set: not withdrawn, but neither input kind is allowed.
  grant_remote_control(gate, beto, false, false, true, false);
  EXPECT_EQ(refusal(admit_remote_input(gate, beto, move, 0)), InputRefusal::NotAllowed);
  EXPECT_EQ(refusal(admit_remote_input(gate, beto, key_press(30), 0)), InputRefusal::NotAllowed);
}

TEST(Gate, BurstThenRateLimitedThenRefill) {
  RemoteControlGate gate;
  grant_remote_control(gate, ana, true, false, false, false);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(admit_remote_input(gate, ana, move, 0.0)) << i;
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 0.0)), InputRefusal::RateLimited);
  // At 500 tokens per second, 0.001 s brings 0.5, which is short of the whole token an event
  // costs. At 0.002 s the total reaches 1, is spent at once, and the next event at that time is
  // refused.
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 0.001)), InputRefusal::RateLimited);  // 0.5 tokens
  EXPECT_TRUE(admit_remote_input(gate, ana, move, 0.002));  // 500 per second: one more
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 0.002)), InputRefusal::RateLimited);
  // A clock that goes back refills nothing.
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 0.0)), InputRefusal::RateLimited);
  // Long idle refills to 200 at most.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(admit_remote_input(gate, ana, move, 100.0)) << i;
  // Nearly 100 idle seconds would be worth about 50,000 tokens, but the bucket holds 200, so event
  // 201 is refused.
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 100.0)), InputRefusal::RateLimited);
}

// Revoking and granting again at the same instant must not bring a fresh burst of 200, even when
// the new grant has other flags.
TEST(Gate, RegrantKeepsTheBucket) {
  RemoteControlGate gate;
  grant_remote_control(gate, ana, true, false, false, false);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(admit_remote_input(gate, ana, move, 0.0));
  revoke_remote_control(gate, ana);
  grant_remote_control(gate, ana, true, true, false, false);
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, move, 0.0)), InputRefusal::RateLimited);
}

TEST(Gate, RangeChecksAfterTheToken) {
  RemoteControlGate gate;
  grant_remote_control(gate, ana, true, true, false, false);
  struct Case {
    const char* what;
    RemoteInput input;
    bool ok;
  };
  // The wheel limit of 1200 is inclusive in both directions. -32768 is the lowest 16-bit value,
  // and its absolute value does not fit in 16 bits. Codes 91 and 92 are refused although their
  // neighbours pass, and releases go through the same code check as presses.
  const Case cases[] = {
      {"wheel dy -1200", Wheel{0, -1200}, true},
      {"wheel dy 1200", Wheel{0, 1200}, true},
      {"wheel dy -1201", Wheel{0, -1201}, false},
      {"wheel dx 1201", Wheel{1201, 0}, false},
      {"wheel dx -32768", Wheel{-32768, 0}, false},
      {"key 90", key_press(90), true},
      {"key 93", key_press(93), true},
      {"key 127", key_press(127), true},
      {"key 91", key_press(91), false},
      {"key 92 extended", key_press(92, true), false},
      {"key 128", key_press(128), false},
      {"key 65535", key_press(65535), false},
      {"key 91 release", key_release(91), false},
      {"key 128 release", key_release(128, true), false},
      {"mouse move corner", MouseMove{65535, 65535}, true},
  };
  // Time stays at 0.0 throughout, so no refill hides what was spent. 15 cases fit well within 200
  // tokens, which leaves OutOfRange as the only expected refusal.
  double tokens = gate.grant_of(ana)->tokens;
  for (const auto& c : cases) {
    auto r = admit_remote_input(gate, ana, c.input, 0.0);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      // An admitted input comes back unchanged.
      EXPECT_EQ(*r, c.input) << c.what;
    } else {
      EXPECT_EQ(r.error(), InputRefusal::OutOfRange) << c.what;
    }
    // Every one of them used a token.
    EXPECT_DOUBLE_EQ(gate.grant_of(ana)->tokens, tokens - 1) << c.what;
    tokens -= 1;
  }
  // Refused presses are not held.
  EXPECT_EQ(gate.held_of(ana)->size(), 3u);  // keys 90, 93, 127
}

TEST(Gate, ReleasesOnRevoke) {
  RemoteControlGate gate;
  grant_remote_control(gate, ana, true, true, false, false);
  // Left pressed twice: held once.
  ASSERT_TRUE(admit_remote_input(gate, ana, button(MouseButtonKind::Left, true), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, button(MouseButtonKind::Left, true), 0));
  // Revoking hands back one release per held item, not per press. It also drops the held list, so
  // a second revoke has nothing to return.
  EXPECT_EQ(revoke_remote_control(gate, ana), std::vector<RemoteInput>{button(MouseButtonKind::Left, false)});
  EXPECT_EQ(gate.held_of(ana), nullptr);
  EXPECT_TRUE(revoke_remote_control(gate, ana).empty());

  // Pressed and released: nothing to release.
  grant_remote_control(gate, ana, true, true, false, false);
  ASSERT_TRUE(admit_remote_input(gate, ana, button(MouseButtonKind::Right, true), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, button(MouseButtonKind::Right, false), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, key_press(30, true), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, key_release(30, true), 0));
  // A key released without a press is admitted and changes nothing; so is a release
  // with the other extended flag.
  ASSERT_TRUE(admit_remote_input(gate, ana, key_press(31, false), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, key_release(31, true), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, key_release(44), 0));
  // A held key is identified by code and extended flag together. The extended release of 31
  // therefore left the plain 31 held, and it is the only item still owed a release.
  EXPECT_EQ(revoke_remote_control(gate, ana), std::vector<RemoteInput>{key_release(31, false)});
}

TEST(Gate, HeldListCapKeepsPressOrderAndRefusesAPressItCouldNotRelease) {
  RemoteControlGate gate;
  grant_remote_control(gate, ana, true, true, false, false);
  std::vector<RemoteInput> expected;
  // Fills the held list to its limit of 32. The few dozen events here stay far below the 200
  // tokens, so a refusal cannot come from the rate limit.
  for (std::uint16_t code = 1; code <= 32; ++code) {
    ASSERT_TRUE(admit_remote_input(gate, ana, key_press(code), 0)) << code;
    expected.push_back(key_release(code));
  }
  // A 33rd press would be held with nothing to let it go when control ends.
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, key_press(33), 0)), InputRefusal::OutOfRange);
  EXPECT_EQ(refusal(admit_remote_input(gate, ana, button(MouseButtonKind::Left, true), 0)), InputRefusal::OutOfRange);
  EXPECT_TRUE(admit_remote_input(gate, ana, key_press(32), 0)) << "a held key pressed again takes no place";
  EXPECT_EQ(gate.held_of(ana)->size(), 32u);
  ASSERT_TRUE(admit_remote_input(gate, ana, key_release(5), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, key_press(33), 0)) << "a release frees a place";
  // The freed place is not reused in position: 5 leaves the middle and 33 joins the end, giving 1
  // to 4, 6 to 32, 33.
  std::erase(expected, key_release(5));
  expected.push_back(key_release(33));
  EXPECT_EQ(revoke_remote_control(gate, ana), expected);
}

TEST(Gate, RevokeAllOverGrantedPeers) {
  RemoteControlGate gate;
  grant_remote_control(gate, ana, true, true, false, false);
  grant_remote_control(gate, beto, true, false, false, false);
  ASSERT_TRUE(admit_remote_input(gate, ana, key_press(30), 0));
  ASSERT_TRUE(admit_remote_input(gate, ana, button(MouseButtonKind::Middle, true), 0));
  ASSERT_TRUE(admit_remote_input(gate, beto, button(MouseButtonKind::Left, true), 0));
  // This revoke already returns the release for Left. After the new grant only Right is held, so
  // Left must not turn up again in the combined list.
  revoke_remote_control(gate, beto);
  ASSERT_TRUE(admit_remote_input(gate, ana, key_press(31), 0));
  grant_remote_control(gate, beto, true, false, false, false);
  ASSERT_TRUE(admit_remote_input(gate, beto, button(MouseButtonKind::Right, true), 0));

  auto peers = granted_peers(gate);
  EXPECT_EQ(peers.size(), 2u);
  const auto releases = revoke_all_remote_control(gate, peers);
  std::vector<RemoteInput> expected;
  // The expectation follows whatever order granted_peers gave, so the test does not depend on that
  // order. It does require releases grouped by peer, in press order within each.
  for (const auto& p : peers) {
    if (p == ana) {
      expected.insert(expected.end(), {key_release(30), button(MouseButtonKind::Middle, false), key_release(31)});
    } else {
      expected.push_back(button(MouseButtonKind::Right, false));
    }
  }
  EXPECT_EQ(releases, expected);
  for (const auto& p : peers) {
    // The answer is Revoked, not NotAllowed as for a peer that never had a grant, because the
    // entry is kept.
    EXPECT_EQ(refusal(admit_remote_input(gate, p, move, 1)), InputRefusal::Revoked);
    EXPECT_EQ(gate.held_of(p), nullptr);
  }
  // Withdrawn entries stay listed.
  EXPECT_EQ(granted_peers(gate).size(), 2u);
}

}  // namespace
}  // namespace vokari::proto
