/*
 * Mixes buffered sources into one interleaved stereo output and prepares the reference sound for
 * the audio processor. push_samples converts 16-bit input into a source's buffer and measures its
 * level; mix later draws from each buffer, with voices going through a bus of their own that has a
 * shared gain and a soft limit. feed_reference adds queued echo reference samples to rendered
 * sound and hands it to the processor in fixed blocks. The source table and the reference queue
 * have separate mutexes.
 */
#include "src/mixer/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vokari::mixer {

namespace {

// The voice bus's soft knee: linear up to 0.8, then approaching (never passing) 1.0.
constexpr float kKnee = 0.8f;
// The knee and this range must add up to 1.0, the ceiling the curve approaches.
constexpr float kKneeRange = 0.2f;

constexpr std::size_t kChimeNoteFrames = 3360;  // 70 ms
constexpr double kChimeAmplitude = 0.12;

// -1 .. 1 to 16 bits, truncated; NaN gives 0.
std::int16_t to_i16(float v) {
  // NaN is the one value unequal to itself; it would pass through the clamp, and converting it to
  // an integer is undefined.
  if (!(v == v)) return 0;
  return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32'767.0f);
}

}  // namespace

// The gain is in thousandths, truncated: 0 dB gives 1000, 20 dB gives 10000 and -6 dB gives 501.
std::uint32_t voice_gain_from_db(float db) {
  const double gain = 1000.0 * std::pow(10.0, static_cast<double>(db) / 20.0);
  // Written as a negation so that NaN also ends up as 0.
  if (!(gain > 0)) return 0;
  // Saturates, since converting a double beyond the integer's range is undefined.
  if (gain >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(gain);
}

void EchoReferenceQueue::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  // Only the newest samples of an oversized span could survive the trim, so the rest are never
  // copied.
  if (samples.size() > kMaxSamples) samples = samples.last(kMaxSamples);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  trim();
}

void EchoReferenceQueue::append_silence(std::size_t count) {
  std::lock_guard lock(mutex_);
  // The count is capped before inserting, so a huge gap cannot allocate more than the queue may
  // hold.
  samples_.insert(samples_.end(), std::min(count, kMaxSamples), 0.0f);
  trim();
}

std::size_t EchoReferenceQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

// Drops the oldest samples, from the front. The caller must already hold mutex_, which is not
// taken again here.
void EchoReferenceQueue::trim() {
  if (samples_.size() > kMaxSamples) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - kMaxSamples));
  }
}

void Mixer::add_source(std::uint64_t key, bool is_voice) {
  std::lock_guard lock(table_mutex_);
  // Adding a key that exists replaces its source: buffered sound, volume, level and counters all
  // start afresh.
  sources_.insert_or_assign(key, MixerSource(is_voice));
}

void Mixer::remove_source(std::uint64_t key) {
  std::lock_guard lock(table_mutex_);
  sources_.erase(key);
}

void Mixer::set_volume(std::uint64_t key, float volume) {
  std::lock_guard lock(table_mutex_);
  if (auto it = sources_.find(key); it != sources_.end()) {
    // NaN compares false both ways and would pass a clamp: it mutes.
    it->second.volume = volume == volume ? std::clamp(volume, 0.0f, 2.0f) : 0.0f;
  }
}

float Mixer::level(std::uint64_t key) const {
  std::lock_guard lock(table_mutex_);
  auto it = sources_.find(key);
  // The peak of the last completed level block, taken before volume is applied, so a muted source
  // still shows a level.
  return it == sources_.end() ? 0.0f : it->second.level;
}

void Mixer::set_source_counter(std::uint64_t key, std::uint64_t value) {
  std::lock_guard lock(table_mutex_);
  if (auto it = sources_.find(key); it != sources_.end()) it->second.dropped_frames = value;
}

SourceStats Mixer::source_stats(std::uint64_t key) const {
  std::lock_guard lock(table_mutex_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return {};
  const MixerSource& s = it->second;
  // Samples are halved to count stereo frames before the conversion to milliseconds. The rate is
  // shown as its deviation from 1: 1.002 reads as about 2.
  return {
      .underruns = s.buffer.underruns(),
      .resyncs = s.buffer.resyncs(),
      .dropped_frames = s.dropped_frames,
      .buffered_ms = static_cast<float>(static_cast<double>(s.buffer.buffered_samples() / 2) * 1000.0 / kSampleRate),
      .rate_permille = static_cast<float>((s.buffer.rate() - 1.0) * 1000.0),
  };
}

bool Mixer::has_source(std::uint64_t key) const {
  std::lock_guard lock(table_mutex_);
  return sources_.contains(key);
}

void Mixer::push_samples(std::uint64_t key, std::span<const std::int16_t> samples, std::uint32_t channels) {
  // Zero channels count as one, which keeps the division below valid. Leftover samples that do not
  // fill a frame are ignored.
  const std::size_t c = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = samples.size() / c;
  constexpr float kScale = 1.0f / 32'768.0f;

  std::lock_guard lock(table_mutex_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  MixerSource& source = it->second;
  // Converted straight into the buffer.
  source.buffer.append_in_place(frames, [&](StereoFrame* out, std::size_t first, std::size_t n) {
    // `first` is the offset of the piece being written, so the result is the same if the buffer
    // asks for the frames in several pieces.
    const std::int16_t* group = samples.data() + first * c;
    if (c == 2) {
      for (std::size_t f = 0; f < n; ++f) {
        out[f] = {static_cast<float>(group[2 * f]) * kScale, static_cast<float>(group[2 * f + 1]) * kScale};
      }
    } else {
      // One channel plays on both sides; from three or more the first two are used.
      const std::size_t second = c >= 2 ? 1 : 0;
      for (std::size_t f = 0; f < n; ++f) {
        out[f] = {static_cast<float>(group[f * c]) * kScale, static_cast<float>(group[f * c + second]) * kScale};
      }
    }
  });
  // The level blocks this push completes: each publishes its peak.
  for (std::size_t f = 0; f < frames;) {
    // Stops at the end of the current level block, which may have been begun by an earlier push;
    // the remainder opens the next one.
    const std::size_t n = std::min(frames - f, kLevelBlockFrames - source.block_frames);
    int peak = 0;
    if (c <= 2) {
      std::int16_t high = 0;
      std::int16_t low = 0;
      for (std::size_t i = f * c; i < (f + n) * c; ++i) {
        high = std::max(high, samples[i]);
        low = std::min(low, samples[i]);
      }
      // The low is widened before it is negated: -32768 becomes 32768, which 16 bits cannot hold.
      peak = std::max<int>(high, -static_cast<int>(low));
    } else {
      for (std::size_t i = f; i < f + n; ++i) {
        peak = std::max(
            {peak, std::abs(static_cast<int>(samples[i * c])), std::abs(static_cast<int>(samples[i * c + 1]))});
      }
    }
    source.block_peak = std::max(source.block_peak, static_cast<float>(peak) * kScale);
    source.block_frames += n;
    f += n;
    if (source.block_frames == kLevelBlockFrames) {
      // Publishes the peak and clears it in one step for the next block.
      source.level = std::exchange(source.block_peak, 0.0f);
      source.block_frames = 0;
    }
  }
  source.buffer.limit_overflow();
}

void Mixer::mix(std::span<float> out) {
  std::ranges::fill(out, 0.0f);
  // One voice bus per playout thread, reused across calls.
  thread_local std::vector<float> voice_bus;
  // Also clears what the previous call left in the reused vector.
  voice_bus.assign(out.size(), 0.0f);
  const std::size_t frames = out.size() / 2;
  const double voice_scale = static_cast<double>(voice_gain()) / 1000.0;

  {
    std::lock_guard lock(table_mutex_);
    for (auto& [key, source] : sources_) {
      if (source.is_voice) {
        // Voices get their own volume times the shared gain: volume 0.5 with a gain of 2000 gives
        // 1.0. Other sources go straight to the output, past the gain and the knee.
        source.buffer.add_next(voice_bus.data(), frames,
                               static_cast<float>(static_cast<double>(source.volume) * voice_scale));
      } else {
        source.buffer.add_next(out.data(), frames, source.volume);
      }
    }
  }

  for (std::size_t i = 0; i < out.size(); ++i) {
    float v = voice_bus[i];
    const float magnitude = std::abs(v);
    if (magnitude > kKnee) {
      // The curve meets the straight part at the knee with the same slope, so there is no audible
      // corner. A magnitude of 1.0 becomes 0.8 + 0.2 * tanh(1), about 0.95; copysign restores the
      // sign.
      v = std::copysign(kKnee + kKneeRange * std::tanh((magnitude - kKnee) / kKneeRange), v);
    }
    // The knee bounds only the voices; their sum with the other sources can still pass 1.0 and is
    // cut here.
    out[i] = std::clamp(out[i] + v, -1.0f, 1.0f);
  }
}

void Mixer::feed_reference(std::span<const float> rendered, std::vector<std::int16_t>& pending) {
  {
    // Held only while samples are taken, so threads appending to the queue do not wait for the
    // audio processing below.
    std::lock_guard lock(echo_reference_.mutex_);
    auto& queue = echo_reference_.samples_;
    for (const float sample : rendered) {
      float reference = 0.0f;
      // Each rendered sample uses up one queued sample; an empty queue counts as silence.
      if (!queue.empty()) {
        reference = queue.front();
        queue.pop_front();
      }
      pending.push_back(to_i16(sample + reference));
    }
  }

  std::size_t done = 0;
  while (pending.size() - done >= kReverseBlockSamples) {
    std::span<std::int16_t> block(pending.data() + done, kReverseBlockSamples);
    processing_.with([&](std::unique_ptr<AudioProcessor>& module) {
      // An error drops this block; the next one is tried.
      if (module) module->process_reverse_stream(block, kSampleRate, 2);
    });
    // Advances even without a module, so pending never keeps a whole block.
    done += kReverseBlockSamples;
  }
  // The incomplete tail stays in the caller's vector and opens the next call's first block, so the
  // same vector must be passed each time.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
}

void Mixer::play_chime(bool rising) {
  std::lock_guard lock(table_mutex_);
  auto it = sources_.find(kChimeKey);
  // Created only when missing: replacing it would cut off a chime still playing. A second chime
  // queues behind the first.
  if (it == sources_.end()) it = sources_.emplace(kChimeKey, MixerSource(false)).first;
  SourceBuffer& buffer = it->second.buffer;
  // Two notes of 70 ms each: 660 then 880 Hz when rising, 660 then 494 Hz when falling.
  for (const double hz : {660.0, rising ? 880.0 : 494.0}) {
    for (std::size_t i = 0; i < kChimeNoteFrames; ++i) {
      const double x = static_cast<double>(i);
      // The second sine is a half-wave envelope, zero at the note's start and highest at frame
      // 1680, so the notes begin, join and end without clicks.
      const float v = static_cast<float>(kChimeAmplitude * std::sin(2.0 * std::numbers::pi * hz * x / kSampleRate) *
                                         std::sin(std::numbers::pi * x / kChimeNoteFrames));
      buffer.push({v, v});
    }
  }
}

}  // namespace vokari::mixer
