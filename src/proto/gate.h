#pragma once
// The remote-control gate: every input a person sends for the user's shared screen passes
// here before it is injected. Per person it checks the grant, a token bucket (bursts of
// 200, 500 per second sustained) and the range of the event, and it remembers held
// buttons and keys so that withdrawing control can release them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "src/proto/payload.h"
#include "src/proto/types.h"

namespace vokari::proto {

struct RemoteControlGrant {
  double tokens = 200.0;
  double last = 0.0;  // gate time of the last attempt that reached the bucket
  bool mouse = false;
  bool keyboard = false;
  bool grant_flag_2 = false;
  bool grant_flag_3 = false;
};

// Why an input is not admitted; the numbers are the reported codes.
enum class InputRefusal : std::uint8_t {
  Revoked = 0,      // the person's grant was withdrawn (all four flags false)
  NotAllowed = 1,   // no grant, or the needed flag is false
  RateLimited = 2,  // less than one token in the bucket
  OutOfRange = 3,   // a wheel movement above 1,200, a blocked key, or a press beyond the held ones
};

inline constexpr double kBucketSize = 200.0;
inline constexpr double kRefillPerSecond = 500.0;
inline constexpr std::size_t kMaxHeldInputs = 32;

class RemoteControlGate {
 public:
  // Gives or changes a person's control. An existing entry keeps its bucket.
  void grant(const PublicKey& person, bool mouse, bool keyboard, bool grant_flag_2, bool grant_flag_3);
  // Withdraws a person's control (the entry and its bucket stay) and returns the releases
  // of what the person still held, in the order of pressing.
  std::vector<RemoteInput> revoke(const PublicKey& person);
  // Every person who was ever granted control, withdrawn ones included.
  std::vector<PublicKey> granted_peers() const;
  // Admits one input at `now` (seconds on a monotonic clock), or says why not.
  std::expected<RemoteInput, InputRefusal> admit(const PublicKey& person, const RemoteInput& input, double now);

  // Read access for the owner and for tests.
  const RemoteControlGrant* grant_of(const PublicKey& person) const;
  const std::vector<RemoteInput>* held_of(const PublicKey& person) const;

 private:
  std::map<PublicKey, RemoteControlGrant> grants_;
  std::map<PublicKey, std::vector<RemoteInput>> held_;
};

void grant_remote_control(RemoteControlGate& gate, const PublicKey& person, bool mouse, bool keyboard,
                          bool grant_flag_2, bool grant_flag_3);
std::vector<RemoteInput> revoke_remote_control(RemoteControlGate& gate, const PublicKey& person);
std::vector<PublicKey> granted_peers(const RemoteControlGate& gate);
std::vector<RemoteInput> revoke_all_remote_control(RemoteControlGate& gate, const std::vector<PublicKey>& people);
std::expected<RemoteInput, InputRefusal> admit_remote_input(RemoteControlGate& gate, const PublicKey& person,
                                                            const RemoteInput& input, double now);

}  // namespace vokari::proto
