#pragma once
// The microphone's own noise reducer and its noise measurement.
//
// Every 10 ms frame of the voice passes through a spectral reducer on 1024-sample sine
// windows with 50 % overlap and a decision-directed Wiener gain per frequency bin. The
// noise estimate is anchored by a noise profile: the average power spectrum of about six
// seconds of the user's room, measured on request and stored in `ruido.txt`. With
// reduction off the signal still goes through analysis and synthesis with unit gains, so
// the path always delays by exactly 1024 samples.
//
// The processor does no locking: its owner keeps it behind a mutex shared by the
// microphone thread and the engine.
//
//   NoiseProcessor p;
//   noise_profile_parse(p, text_of_ruido_txt);
//   p.process(frame, /*reduce=*/true);        // every 480-sample frame
//   p.start_measure();                        // "Medir mi ruido"
//   NoiseProfileStatus s = p.take_pending_result();
//   if (s.state == NoiseProfileState::Valid) write(*noise_profile_to_text(p));

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vokari::ruido {

inline constexpr std::size_t kFftSize = 1024;
inline constexpr std::size_t kHop = 512;
inline constexpr std::size_t kBins = 513;
// Analysis frames of one measurement: 562 x 512 samples, about 6 s at 48,000 Hz.
inline constexpr std::uint32_t kMeasureFrames = 562;
// Highest energy spread (90th over 10th percentile frame) of an accepted measurement.
inline constexpr float kMaxSpreadDb = 9.0f;

enum class NoiseProfileState : std::uint8_t {
  Rejected = 0,  // a measurement heard speech or knocks
  Valid = 1,     // a profile was measured or loaded
  None = 2,      // no profile, or nothing new to report
};

// The result of a measurement or of loading a profile.
struct NoiseProfileStatus {
  float level_db = 0;  // the profile's overall level
  float depth_db = 0;  // how deep reduction may go, 12 .. 24
  NoiseProfileState state = NoiseProfileState::None;

  friend bool operator==(const NoiseProfileStatus&, const NoiseProfileStatus&) = default;
};

using Spectrum = std::array<float, kBins>;

// In-place 1024-point complex transform over separate real and imaginary parts; the
// forward kernel is e^(-2 pi i nk / 1024), the inverse scales by 1/1024.
void fft_1024(std::span<float, kFftSize> re, std::span<float, kFftSize> im, bool inverse);

// The level and depth a profile spectrum gives.
NoiseProfileStatus profile_status(const Spectrum& profile);

class NoiseProcessor {
 public:
  NoiseProcessor();

  // The frame step: replaces `samples` by as many processed samples, 1024 samples late.
  // `reduce` off passes the signal with unit gains.
  void process(std::span<std::int16_t> samples, bool reduce);

  // Starts (or restarts) a measurement of the next 562 analysis frames.
  void start_measure();
  bool measuring() const { return measure_remaining_ > 0; }
  // The last finished measurement not taken yet; afterwards there is none (state None).
  NoiseProfileStatus take_pending_result();

  const std::optional<Spectrum>& profile() const { return profile_; }
  float floor_gain() const { return floor_gain_; }

 private:
  friend NoiseProfileStatus noise_profile_parse(NoiseProcessor&, std::string_view);

  void analyse_frame(bool reduce);
  void finish_measure();
  void adopt_profile(const Spectrum& profile, const NoiseProfileStatus& status);

  // Samples in [head, end) of each vector, compacted now and then.
  std::vector<float> input_;
  std::size_t input_head_ = 0;
  std::vector<float> output_;
  std::size_t output_head_ = 0;

  std::array<float, kFftSize> window_;
  std::array<float, kHop> overlap_{};
  Spectrum noise_{};
  Spectrum smoothed_{};
  Spectrum prev_post_snr_;
  Spectrum prev_gain_;
  float floor_gain_;
  std::optional<Spectrum> profile_;
  NoiseProfileStatus pending_result_;
  std::uint32_t measure_remaining_ = 0;
  std::uint32_t measure_total_ = 0;
  Spectrum measure_sum_{};
  std::vector<float> measure_energies_;

  // Work areas of one analysis frame.
  std::array<float, kFftSize> re_;
  std::array<float, kFftSize> im_;
};

// The `ruido.txt` text of the stored profile: 513 numbers, bin 0 first, each the
// shortest decimal that reads back as the same value, without exponent, separated by
// single blanks, nothing before or after. None without a profile.
std::optional<std::string> noise_profile_to_text(const NoiseProcessor& processor);

// Loads a profile from text: pieces between whitespace that read as numbers count, the
// rest are skipped; exactly 513 finite, non-negative numbers are needed. Anything else
// returns state None and leaves the processor as it was.
NoiseProfileStatus noise_profile_parse(NoiseProcessor& processor, std::string_view text);

}  // namespace vokari::ruido
