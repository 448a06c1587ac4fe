#pragma once
// The order in which a received audio stream may reach its decoder.
//
// The decoder's jitter buffer plays packets in timestamp order and keeps a list of the
// sequence numbers it has played; it must never play a sequence number older than the
// last one it played (the media library stops the process when it does). Packets that
// would make it do so: packets whose sequence number and timestamp disagree on which is
// older (a sender that starts over under the same SSRC, or a hostile one); packets so
// late that the jitter buffer takes them for new ones (its horizon is five seconds of
// timestamps); and jumps so large that, with the 16- and 32-bit numbers wrapping around,
// packets still in the jitter buffer would compare the wrong way round.
//
// AudioReceiveOrder lets through only packets that keep the stream's sequence numbers and
// timestamps in one order, and drops the rest:
// - a newer packet must not be older in time than the newest one, and the packets let
//   through lately (`kRecent`, more than the jitter buffer holds) must stay within a
//   quarter of the number space and of the timestamp space;
// - an older packet goes through only when it is at most `kWindow` packets and
//   `kMaxLateTicks` timestamp ticks behind the newest, has not been seen, and its
//   timestamp lies between those of the packets around it. So reordered packets and the
//   retransmissions the receiver asked for still reach the decoder.
// After `kQuietRestart` with nothing let through (the jitter buffer has long played out
// what it held) the next packet starts the order afresh, as the first one did.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vokari::media {

class AudioReceiveOrder {
 public:
  static constexpr int kWindow = 128;
  static constexpr uint32_t kMaxLateTicks = 40'000;  // under a second at 48 kHz; within the horizon at 8 kHz
  static constexpr std::size_t kRecent = 256;
  static constexpr int64_t kMaxSpan = 1 << 14;
  static constexpr int64_t kMaxSpanTicks = int64_t{1} << 30;
  static constexpr std::chrono::milliseconds kQuietRestart{30'000};

  // Whether the packet may go on to the decoder; false drops it. One object per stream
  // (SSRC): each has a decoder of its own. `now` is a monotonic time.
  bool admit(uint16_t sequence_number, uint32_t timestamp, std::chrono::milliseconds now);

 private:
  // A packet's numbers, unwrapped against the newest one.
  struct Position {
    int64_t seq = 0;
    int64_t ts = 0;
  };
  struct Slot {
    bool used = false;
    uint32_t timestamp = 0;
  };
  Slot& slot(uint16_t sequence_number) { return slots_[sequence_number % kWindow]; }
  void start(uint16_t sequence_number, uint32_t timestamp);
  bool admit_newer(uint16_t sequence_number, uint32_t timestamp, Position at);
  bool admit_late(uint16_t sequence_number, uint32_t timestamp, int ahead);
  void remember(Position at);

  bool started_ = false;
  std::chrono::milliseconds last_through_{0};
  uint16_t newest_ = 0;
  uint32_t newest_timestamp_ = 0;
  Position newest_at_;
  // The newest timestamp of a packet that left the window; no later packet may be older.
  uint32_t floor_ = 0;
  std::array<Slot, kWindow> slots_{};
  std::array<Position, kRecent> recent_{};
  std::size_t recent_count_ = 0;
  std::size_t recent_next_ = 0;
};

}  // namespace vokari::media
