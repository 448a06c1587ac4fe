#include "media/transform/receive_order.h"

#include <algorithm>

namespace vokari::media {
namespace {

// Serial-number order of RTP fields: true when `a` comes after `b`, or is `b`.
bool at_or_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

void AudioReceiveOrder::start(uint16_t sequence_number, uint32_t timestamp) {
  started_ = true;
  slots_ = {};
  recent_count_ = recent_next_ = 0;
  newest_ = sequence_number;
  newest_timestamp_ = timestamp;
  newest_at_ = {};
  // Nothing came before the first packet: late ones may be as old as any late packet.
  floor_ = timestamp - kMaxLateTicks;
  slot(sequence_number) = {true, timestamp};
  remember(newest_at_);
}

void AudioReceiveOrder::remember(Position at) {
  recent_[recent_next_] = at;
  recent_next_ = (recent_next_ + 1) % kRecent;
  recent_count_ = std::min(recent_count_ + 1, kRecent);
}

bool AudioReceiveOrder::admit(uint16_t sequence_number, uint32_t timestamp, std::chrono::milliseconds now) {
  if (!started_ || now - last_through_ >= kQuietRestart) {
    start(sequence_number, timestamp);
    last_through_ = now;
    return true;
  }
  const auto ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence_number - newest_));
  const Position at{newest_at_.seq + ahead, newest_at_.ts + static_cast<int32_t>(timestamp - newest_timestamp_)};
  const bool through =
      ahead > 0 ? admit_newer(sequence_number, timestamp, at) : admit_late(sequence_number, timestamp, ahead);
  if (!through) return false;
  remember(at);
  last_through_ = now;
  return true;
}

bool AudioReceiveOrder::admit_newer(uint16_t sequence_number, uint32_t timestamp, Position at) {
  if (at.ts < newest_at_.ts) return false;
  for (std::size_t i = 0; i < recent_count_; ++i)
    if (at.seq - recent_[i].seq > kMaxSpan || at.ts - recent_[i].ts > kMaxSpanTicks) return false;
  // The packets it pushes out of the window set the floor for late ones.
  const int ahead = static_cast<int>(at.seq - newest_at_.seq);
  for (int step = 1; step <= ahead && step <= kWindow; ++step) {
    Slot& leaving = slot(static_cast<uint16_t>(newest_ + step));
    if (leaving.used && at_or_after(leaving.timestamp, floor_)) floor_ = leaving.timestamp;
    leaving = {};
  }
  newest_ = sequence_number;
  newest_timestamp_ = timestamp;
  newest_at_ = at;
  slot(sequence_number) = {true, timestamp};
  return true;
}

bool AudioReceiveOrder::admit_late(uint16_t sequence_number, uint32_t timestamp, int ahead) {
  // The newest one again, too far behind, or not older in time.
  if (ahead == 0 || -ahead >= kWindow) return false;
  if (!at_or_after(newest_timestamp_, timestamp) || newest_timestamp_ - timestamp > kMaxLateTicks) return false;
  if (slot(sequence_number).used) return false;
  // Its timestamp must lie between those of the nearest packets let through on each side
  // (the floor stands for those that left the window).
  uint32_t below = floor_;
  for (int back = 1; back < kWindow + ahead; ++back) {
    const Slot& s = slot(static_cast<uint16_t>(sequence_number - back));
    if (s.used) {
      below = s.timestamp;
      break;
    }
  }
  uint32_t above = newest_timestamp_;
  for (int up = 1; up < -ahead; ++up) {
    const Slot& s = slot(static_cast<uint16_t>(sequence_number + up));
    if (s.used) {
      above = s.timestamp;
      break;
    }
  }
  if (!at_or_after(timestamp, below) || !at_or_after(above, timestamp)) return false;
  slot(sequence_number) = {true, timestamp};
  return true;
}

}  // namespace vokari::media
