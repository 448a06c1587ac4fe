#pragma once
// The one audio mixer of the process. Every played sound passes through it: each other
// person's voice and shared sound, and the notification chime. Receive threads push
// decoded audio in by source key; the playout thread mixes as many samples as the device
// takes and feeds them, with the sound of the other programs (the echo-reference queue),
// to the audio-processing module as its reverse stream; the engine adds and removes
// sources and sets volumes; the window reads the published levels and plays the chime.
//
// Three parts, each behind its own lock and never locked together: the source table, the
// processing holder and the echo-reference queue. Created once at start and shared:
//
//   auto mixer = std::make_shared<Mixer>();
//   mixer->add_source(1, /*is_voice=*/true);
//   mixer->push_samples(1, frame_samples, 2);   // receive thread
//   mixer->mix(device_buffer);                   // playout thread
//   mixer->feed_reference(device_buffer, pending);
//
// Audio is 48,000 Hz interleaved stereo float in -1 .. 1. A keyed operation on a key that
// is not in the table does nothing or returns zeros.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/mixer/processing.h"
#include "src/mixer/source_buffer.h"

namespace vokari::mixer {

inline constexpr std::uint32_t kSampleRate = 48'000;
// The chime's source key: all 64 bits set.
inline constexpr std::uint64_t kChimeKey = ~std::uint64_t{0};
// Samples of one reverse-stream block: 10 ms of stereo.
inline constexpr std::size_t kReverseBlockSamples = 960;
// Frames of one level block: a source's level is the peak of its last whole 10 ms pushed.
inline constexpr std::size_t kLevelBlockFrames = 480;

// A source's buffer figures for the connection panel and the diagnostics log.
struct SourceStats {
  std::uint64_t underruns = 0;
  std::uint64_t resyncs = 0;
  std::uint64_t dropped_frames = 0;
  float buffered_ms = 0;    // buffered frames x 1000 / 48,000
  float rate_permille = 0;  // (playback rate - 1) x 1000

  friend bool operator==(const SourceStats&, const SourceStats&) = default;
};

// One played source.
struct MixerSource {
  explicit MixerSource(bool is_voice)
      : buffer(is_voice ? kVoiceTargetFrames : kOtherTargetFrames), is_voice(is_voice) {}

  SourceBuffer buffer;
  float volume = 1.0f;               // 0 .. 2
  float level = 0;                   // highest |sample| of the last whole level block pushed
  float block_peak = 0;              // highest |sample| of the level block being pushed
  std::size_t block_frames = 0;      // frames of the level block being pushed
  bool is_voice;                     // takes the voice gain and the voice soft knee
  std::uint64_t dropped_frames = 0;  // as last reported by the source's receive thread
};

// The sound of every other program on the machine, captured by the echo-reference
// thread and drained one sample per rendered sample. It keeps only the newest
// `kMaxSamples`, two periods of the 20 ms output device: the queue drains only while
// playout renders, so anything more would turn every playout gap (or a capture clock
// running ahead of the output's) into a lasting offset between the reference and what is
// heard, and a growing one.
class EchoReferenceQueue {
 public:
  static constexpr std::size_t kMaxSamples = 2 * 2 * 960;  // two 20 ms periods of stereo

  void append(std::span<const float> samples);
  // A packet the device flagged silent: zeros keep the queue aligned with the output.
  void append_silence(std::size_t count);
  std::size_t size() const;

 private:
  friend class Mixer;
  void trim();

  mutable std::mutex mutex_;
  std::deque<float> samples_;
};

// 1000 x 10^(db / 20), truncated and saturated to 0 .. 4,294,967,295 (NaN gives 0).
std::uint32_t voice_gain_from_db(float db);

class Mixer {
 public:
  Mixer() = default;
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Inserts a fresh source; an existing source with that key is replaced.
  void add_source(std::uint64_t key, bool is_voice);
  void remove_source(std::uint64_t key);
  // Clamped to 0 .. 2.
  void set_volume(std::uint64_t key, float volume);
  // The highest |sample| of the source's last whole `kLevelBlockFrames` pushed (a left-over
  // part counts from the next push on); 0 before the first whole block and for an unknown
  // key. Reading changes nothing: any number of readers see the same level.
  float level(std::uint64_t key) const;
  // The dropped-frame count of the source's incoming stream.
  void set_source_counter(std::uint64_t key, std::uint64_t value);
  SourceStats source_stats(std::uint64_t key) const;
  bool has_source(std::uint64_t key) const;

  // Appends received 16-bit audio with `channels` samples per frame: one channel plays on
  // both sides, from two or more only the first two are used. A trailing partial frame
  // is ignored.
  void push_samples(std::uint64_t key, std::span<const std::int16_t> samples, std::uint32_t channels);

  // Fills `out` with interleaved output samples; every source advances by out.size() / 2
  // frames. An odd last sample stays 0.
  void mix(std::span<float> out);

  // Feeds the rendered samples plus the echo reference to the processing module's
  // reverse stream in whole 10 ms blocks; `pending` (the caller's) keeps what is left.
  void feed_reference(std::span<const float> rendered, std::vector<std::int16_t>& pending);

  // Queues the two-note chime: 660 Hz, then 880 Hz (rising) or 494 Hz.
  void play_chime(bool rising);

  // The extra gain of all voice sources in thousandths (1000 = unity).
  void set_voice_gain(std::uint32_t gain) { voice_gain_.store(gain, std::memory_order_relaxed); }
  std::uint32_t voice_gain() const { return voice_gain_.load(std::memory_order_relaxed); }

  ProcessingHolder& processing() { return processing_; }
  EchoReferenceQueue& echo_reference() { return echo_reference_; }

 private:
  mutable std::mutex table_mutex_;
  std::unordered_map<std::uint64_t, MixerSource> sources_;
  ProcessingHolder processing_;
  EchoReferenceQueue echo_reference_;
  std::atomic<std::uint32_t> voice_gain_{1000};
};

}  // namespace vokari::mixer
