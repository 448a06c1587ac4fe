#pragma once
// The statistics pass of every 20th tick: the connection figures of the call, and per
// person the minimum jitter-buffer delay of their shared-sound track.
//
// The pass asks the media room (`StatisticsRecord::room`) for the statistics of the
// user's own video tracks and of every remote track, one request after another, and turns
// the counters into rates over the time since the previous pass. The requests share one
// limit, `kStatsPassLimit`: one that fails, is cancelled or is still unanswered when it
// runs out is skipped, and so is every request after it, so the main loop that waits for
// the pass is held at most that long however many tracks the room has.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>

#include <boost/asio/awaitable.hpp>

#include "src/engine/call_engine.h"
#include "src/engine/room_statistics.h"

namespace vokari::engine {

inline constexpr rt::Duration kStatsPassLimit = std::chrono::milliseconds(500);
// The bounds and step of a person's minimum shared-sound delay.
inline constexpr std::uint32_t kMinimumDelayFloorMs = 200;
inline constexpr std::uint32_t kMinimumDelayCeilingMs = 500;
inline constexpr std::uint32_t kMinimumDelayStepMs = 100;
// Concealment above this share (percent) counts as high.
inline constexpr double kHighConcealmentPercent = 0.5;
// Passes in a row at exactly 0 % concealment before the delay comes down (120 s).
inline constexpr std::uint32_t kZeroConcealmentPasses = 60;

// What the pass reaches beyond its record. Its state is its record (`StatisticsRecord`,
// room_statistics.h); a test runs the pass on a stand-in room and a manual clock without
// the engine.
struct StatisticsLinks {
  rt::Clock& clock;
  // When the engine started: the first sending rates count from it.
  rt::MonoTime started_at;
  // The window's record: the sending figures and the people's rows.
  SharedCall& shared;
  // The people of the call, with the counters of their previous pass and their minimum
  // shared-sound delay.
  std::map<PersonKey, PersonRecord>& people;
  // The playback figures of a person's shared sound.
  mixer::Mixer& mixer;
  // Where the diagnostics log is written.
  const std::filesystem::path& data_folder;
  // Whether the hardware encoder sends the user's screen (it names itself then).
  const std::atomic<bool>& hardware_in_use;
};

// Runs one pass; nothing without a media room. The record and what the links name must
// outlive the pass.
boost::asio::awaitable<void> statistics_pass(StatisticsRecord& record, StatisticsLinks links);

// The cumulative counters of a person's shared-sound track in one pass.
struct SharedSoundCounters {
  std::uint64_t total_samples = 0;
  std::uint64_t concealed_samples = 0;
  double jitter_buffer_delay = 0;  // seconds, cumulative
  std::uint64_t emitted_count = 0;
};

// What the shared sound did since the previous pass.
struct SharedSoundDelta {
  float buffer_ms = 0;          // average jitter-buffer delay
  float concealed_percent = 0;  // concealed samples of those received
};

// The change since the person's previous pass, whose counters then take these. Counters
// that started again (fewer samples than before) count from zero.
SharedSoundDelta shared_sound_delta(PersonRecord& person, const SharedSoundCounters& now);

// Applies the jitter-buffer rule for one pass's concealed percent to the person's runs and
// minimum delay; whether the delay changed. It rises by 100 ms on every second pass in a
// row above 0.5 %, falls by 100 ms on the 60th pass in a row at exactly 0 %, and stays
// within 200..500 ms; a pass between (or not a number) ends only the high run.
bool adapt_minimum_delay(PersonRecord& person, double concealed_percent);

}  // namespace vokari::engine
