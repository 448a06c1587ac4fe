#pragma once
// The audio-processing module as the audio paths hold it: the microphone path builds one,
// keeps it in the mixer's processing holder and runs the capture stream through it; the
// playout thread feeds the played mix through it as the echo reference. Both paths ignore
// the module's errors frame by frame, so each call only tells whether the chunk passed.
//
// The mixer never sees the media library: the microphone path wraps the binding's module
// in `ModuleProcessor`,
//
//   holder.replace(std::make_unique<ModuleProcessor<media::AudioProcessingModule>>(
//       echo, gain, /*high_pass=*/true, /*noise_suppression=*/false));
//
// and tests put a recording processor in its place.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

namespace vokari::mixer {

class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  // Delay between playing a sound and capturing it again.
  virtual bool set_stream_delay_ms(std::int32_t delay_ms) = 0;
  // The capture stream, processed in place in whole 10 ms chunks.
  virtual bool process_stream(std::span<std::int16_t> samples, std::int32_t sample_rate, std::int32_t num_channels) = 0;
  // The played (far-end) stream, in whole 10 ms chunks.
  virtual bool process_reverse_stream(std::span<std::int16_t> samples, std::int32_t sample_rate,
                                      std::int32_t num_channels) = 0;
};

// Adapts any module whose three operations return an expected-like value (`has_value()`).
template <class Module>
class ModuleProcessor final : public AudioProcessor {
 public:
  template <class... Args>
  explicit ModuleProcessor(Args&&... args) : module_(std::forward<Args>(args)...) {}

  bool set_stream_delay_ms(std::int32_t delay_ms) override { return module_.set_stream_delay_ms(delay_ms).has_value(); }
  bool process_stream(std::span<std::int16_t> samples, std::int32_t sample_rate, std::int32_t num_channels) override {
    return module_.process_stream(samples, sample_rate, num_channels).has_value();
  }
  bool process_reverse_stream(std::span<std::int16_t> samples, std::int32_t sample_rate,
                              std::int32_t num_channels) override {
    return module_.process_reverse_stream(samples, sample_rate, num_channels).has_value();
  }

  Module& module() { return module_; }

 private:
  Module module_;
};

// The optional module behind its own lock. Whoever holds the lock may use, build or
// replace the module; nobody holds another mixer lock at the same time.
class ProcessingHolder {
 public:
  // Runs f(std::unique_ptr<AudioProcessor>&) under the lock; an empty pointer means no
  // module yet.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(module_);
  }

  void replace(std::unique_ptr<AudioProcessor> module) {
    std::unique_ptr<AudioProcessor> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(module_, std::move(module));
    }
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return module_ == nullptr;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<AudioProcessor> module_;
};

}  // namespace vokari::mixer
