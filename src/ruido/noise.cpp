/*
 * Reduces steady background noise in a stream of 16-bit samples. Samples queue up until a
 * 1024-sample frame is full; each frame is windowed, transformed, scaled bin by bin according to
 * its estimated signal-to-noise ratio, transformed back and overlap-added into an output queue.
 * The noise estimate follows the sound all the time, and a profile, measured from the stream or
 * read from text, sets a lower bound for it. Queues, overlap, noise estimate and previous gains
 * carry over between calls, so one processor must be fed one continuous stream in order.
 */
#include "src/ruido/noise.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <system_error>

namespace vokari::ruido {

namespace {

constexpr float kToFloat = 1.0f / 32'768.0f;
// Tracking: the smoothed power follows 15 % of each frame; the noise floor creeps up
// 0.3 % per frame when the room gets louder.
constexpr float kSmoothing = 0.15f;
constexpr float kNoiseRise = 1.003f;
// The Wiener gain: noise overestimate, decision-directed weight, SNR cap.
constexpr float kNoiseOverestimate = 1.6f;
constexpr float kDirectWeight = 0.04f;
constexpr float kPostSnrCap = 1000.0f;
// Lower bound for divisors and energies, so digital silence never causes a division by zero.
constexpr float kTiny = 1e-12f;

// A depth of 12 dB gives a gain of about 0.25, and 24 dB about 0.06.
float db_to_gain(float depth_db) { return static_cast<float>(std::pow(10.0, -static_cast<double>(depth_db) / 20.0)); }

// Bit-reversed index of every position of a 1024-point transform.
const std::array<std::uint16_t, kFftSize>& bit_reversal() {
  static const auto table = [] {
    std::array<std::uint16_t, kFftSize> t{};
    for (std::size_t i = 0; i < kFftSize; ++i) {
      std::size_t r = 0;
      // Ten rounds move the lowest bit to the top: 1 becomes 512 and 3 becomes 768.
      for (std::size_t b = 1, v = i; b < kFftSize; b <<= 1, v >>= 1) r = (r << 1) | (v & 1);
      t[i] = static_cast<std::uint16_t>(r);
    }
    return t;
  }();
  return table;
}

// One whitespace-separated piece read as a single-precision number, infinities and NaN
// included; none when the piece is not a number as a whole.
std::optional<float> read_number(std::string_view piece) {
  // `from_chars` takes no leading plus, so one is dropped. "+-1" and "++1" keep theirs and fail as
  // they should.
  if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-' && piece[1] != '+') piece.remove_prefix(1);
  const char* first = piece.data();
  const char* last = first + piece.size();
  float value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // `end` also passes the whole number when the value is out of range, so this test can come
  // before the error code.
  if (end != last) return std::nullopt;
  if (ec == std::errc{}) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Beyond single precision: too large reads as infinity, too small as zero.
  const bool negative = piece.front() == '-';
  // Reading again as double tells the two cases apart: 1e39 exceeds the largest float and becomes
  // infinity, 1e-50 becomes zero. If double fails too, the exponent's sign decides, as for 1e-400.
  double wide = 0;
  const auto [wide_end, wide_ec] = std::from_chars(first, last, wide, std::chars_format::general);
  bool huge;
  if (wide_ec == std::errc{} && wide_end == last) {
    huge = std::abs(wide) > static_cast<double>(std::numeric_limits<float>::max());
  } else {
    const auto e = piece.find_first_of("eE");
    huge = !(e != std::string_view::npos && e + 1 < piece.size() && piece[e + 1] == '-');
  }
  const float magnitude = huge ? std::numeric_limits<float>::infinity() : 0.0f;
  return negative ? -magnitude : magnitude;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Works in place. Only the inverse divides by 1024, so a forward and an inverse run together
// restore the input.
void fft_1024(std::span<float, kFftSize> re, std::span<float, kFftSize> im, bool inverse) {
  const auto& reversed = bit_reversal();
  for (std::size_t i = 0; i < kFftSize; ++i) {
    const std::size_t j = reversed[i];
    // Swaps each pair once; a second swap would undo the first.
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // Ten stages, each joining pairs of finished transforms of `half` points into one of `length`.
  for (std::size_t length = 2; length <= kFftSize; length <<= 1) {
    const std::size_t half = length / 2;
    const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(length);
    const double step_re = std::cos(angle);
    const double step_im = std::sin(angle);
    // The twiddle advances by one complex multiplication per position, in double
    // precision so that 512 steps stay accurate.
    double w_re = 1.0;
    double w_im = 0.0;
    for (std::size_t j = 0; j < half; ++j) {
      const float cr = static_cast<float>(w_re);
      const float ci = static_cast<float>(w_im);
      for (std::size_t a = j; a < kFftSize; a += length) {
        const std::size_t b = a + half;
        const float tr = re[b] * cr - im[b] * ci;
        const float ti = re[b] * ci + im[b] * cr;
        // The `b` side is written first because it needs the old value of the `a` side.
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
      const double next_re = w_re * step_re - w_im * step_im;
      w_im = w_re * step_im + w_im * step_re;
      w_re = next_re;
    }
  }
  if (inverse) {
    constexpr float kScale = 1.0f / static_cast<float>(kFftSize);
    for (std::size_t i = 0; i < kFftSize; ++i) {
      re[i] *= kScale;
      im[i] *= kScale;
    }
  }
}

NoiseProfileStatus profile_status(const Spectrum& profile) {
  double sum = 0;
  for (const float v : profile) sum += v;
  const double level = 10.0 * std::log10(std::max(2.0 * sum * std::ldexp(1.0, -19), 1e-12));
  // Louder noise gets a deeper cut: -70 dB or less gives 12, -60 gives 17, and -46 or more gives
  // 24. An all-zero profile has level -120 and so depth 12.
  const double depth = std::clamp((level + 70.0) * 0.5 + 12.0, 12.0, 24.0);
  return {static_cast<float>(level), static_cast<float>(depth), NoiseProfileState::Valid};
}

NoiseProcessor::NoiseProcessor() : floor_gain_(db_to_gain(12.0f)) {
  input_.reserve(2 * 2048);
  output_.reserve(2 * 2048);
  // A frame of silence goes out first. It delays the sound by 1024 samples, but gives the first
  // calls something to return before any frame is complete.
  output_.assign(kFftSize, 0.0f);
  for (std::size_t n = 0; n < kFftSize; ++n) {
    // The window is applied before the forward and after the inverse transform, so a sample is
    // weighted by sine squared. Half a frame later the weight is cosine squared, and the two add
    // up to 1.
    window_[n] = static_cast<float>(std::sin(std::numbers::pi * (static_cast<double>(n) + 0.5) / kFftSize));
  }
  prev_post_snr_.fill(1.0f);
  prev_gain_.fill(1.0f);
  measure_energies_.reserve(kMeasureFrames);
}

// Replaces the samples in place with the same number of delayed output samples. Blocks may have
// any length, since input that does not fill a frame waits for the next call.
void NoiseProcessor::process(std::span<std::int16_t> samples, bool reduce) {
  for (const std::int16_t s : samples) input_.push_back(static_cast<float>(s) * kToFloat);
  while (input_.size() - input_head_ >= kFftSize) {
    analyse_frame(reduce);
    input_head_ += kHop;
  }
  // Only what lies before the next frame's start is dropped; the tail is still needed because
  // frames overlap.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_head_));
  input_head_ = 0;

  for (std::int16_t& s : samples) {
    float v = 0.0f;
    if (output_head_ < output_.size()) v = output_[output_head_++] * 32'768.0f;
    // Full scale can be exceeded after filtering, and converting an out-of-range float to an
    // integer is undefined, hence the clamp.
    s = static_cast<std::int16_t>(std::clamp(v, -32'768.0f, 32'767.0f));
  }
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(output_head_));
  output_head_ = 0;
}

void NoiseProcessor::analyse_frame(bool reduce) {
  const float* x = input_.data() + input_head_;
  for (std::size_t n = 0; n < kFftSize; ++n) {
    re_[n] = x[n] * window_[n];
    im_[n] = 0.0f;
  }
  fft_1024(re_, im_, false);

  Spectrum power;
  for (std::size_t k = 0; k < kBins; ++k) power[k] = re_[k] * re_[k] + im_[k] * im_[k];

  // Measuring sees the power before any gain, so the result does not depend on `reduce`. A profile
  // adopted here already applies to this same frame.
  if (measure_remaining_ > 0) {
    double energy = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      measure_sum_[k] += power[k];
      energy += power[k];
    }
    measure_energies_.push_back(std::max(static_cast<float>(energy), kTiny));
    if (--measure_remaining_ == 0) finish_measure();
  }

  for (std::size_t k = 0; k < kBins; ++k) {
    smoothed_[k] = kSmoothing * power[k] + (1.0f - kSmoothing) * smoothed_[k];
    // The estimate drops at once to a quieter level but rises slowly, so speech hardly lifts it.
    // It runs with reduction off too, and is current when reduction is turned on.
    noise_[k] = smoothed_[k] < noise_[k] ? smoothed_[k] : noise_[k] * kNoiseRise;
  }

  if (reduce) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const float anchor = profile_ ? (*profile_)[k] : 0.0f;
      const float noise = kNoiseOverestimate * std::max(anchor, noise_[k]);
      const float post = power[k] / std::max(noise, kTiny);
      // Blends this frame's excess over the noise with the previous frame's result, which steadies
      // the gain. With power 8, noise estimate 1 and previous values of 1, `post` is 5, `prio` is
      // 0.04 * 4 + 0.96 = 1.12 and the gain is about 0.53.
      const float prio = kDirectWeight * std::max(post - 1.0f, 0.0f) +
                         (1.0f - kDirectWeight) * prev_gain_[k] * prev_gain_[k] * prev_post_snr_[k];
      const float gain = std::max(prio / (prio + 1.0f), floor_gain_);
      prev_post_snr_[k] = std::min(post, kPostSnrCap);
      prev_gain_[k] = gain;
      re_[k] *= gain;
      im_[k] *= gain;
    }
  } else {
    // The frame passes unchanged, so the remembered gain must be 1 when reduction resumes.
    prev_gain_.fill(1.0f);
  }

  // Rebuilds the upper half as mirrored conjugates, since gains touched only the lower bins and
  // the inverse must give real samples. The first and last bins have no partner.
  for (std::size_t k = 1; k < kBins - 1; ++k) {
    re_[kFftSize - k] = re_[k];
    im_[kFftSize - k] = -im_[k];
  }
  fft_1024(re_, im_, true);

  for (std::size_t n = 0; n < kHop; ++n) {
    // The old overlap must be used before the next line replaces it with this frame's second half.
    output_.push_back(re_[n] * window_[n] + overlap_[n]);
    overlap_[n] = re_[n + kHop] * window_[n + kHop];
  }
}

// Starting again discards a half-done measurement and an unread result. The current profile stays
// in use until a new one is accepted.
void NoiseProcessor::start_measure() {
  measure_remaining_ = kMeasureFrames;
  measure_total_ = kMeasureFrames;
  measure_sum_.fill(0.0f);
  measure_energies_.clear();
  pending_result_.state = NoiseProfileState::None;
}

// Hands each result out once; later calls return the state None until another measurement ends.
NoiseProfileStatus NoiseProcessor::take_pending_result() {
  NoiseProfileStatus result = pending_result_;
  pending_result_.state = NoiseProfileState::None;
  return result;
}

void NoiseProcessor::finish_measure() {
  const float n = static_cast<float>(std::max<std::uint32_t>(measure_total_, 1));
  Spectrum average;
  for (std::size_t k = 0; k < kBins; ++k) average[k] = measure_sum_[k] / n;
  NoiseProfileStatus status = profile_status(average);

  std::vector<float>& e = measure_energies_;
  std::ranges::sort(e);
  const std::size_t m = e.size();
  // Compares a loud frame with a quiet one while ignoring the extremes: of 50 sorted energies it
  // takes numbers 45 and 5, and a ratio of 10 is 10 dB. A wide spread means the sound was not
  // steady.
  const double spread =
      m == 0 ? 0.0 : 10.0 * std::log10(static_cast<double>(e[m * 9 / 10]) / static_cast<double>(e[m / 10]));
  if (spread <= kMaxSpreadDb) {
    adopt_profile(average, status);
    pending_result_ = status;
  } else {
    // The old profile stays active, but the measured level and depth are still reported.
    status.state = NoiseProfileState::Rejected;
    pending_result_ = status;
  }
}

// Sets the tracked noise as well, so the profile takes effect at once instead of being approached
// by slow rises.
void NoiseProcessor::adopt_profile(const Spectrum& profile, const NoiseProfileStatus& status) {
  floor_gain_ = db_to_gain(status.depth_db);
  noise_ = profile;
  profile_ = profile;
}

std::optional<std::string> noise_profile_to_text(const NoiseProcessor& processor) {
  const auto& profile = processor.profile();
  if (!profile) return std::nullopt;
  std::string text;
  text.reserve(kBins * 12);
  char buffer[128];
  for (std::size_t k = 0; k < kBins; ++k) {
    if (k > 0) text.push_back(' ');
    // Fixed notation with no precision: the shortest digits that read back exactly.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, (*profile)[k], std::chars_format::fixed);
    text.append(buffer, ec == std::errc{} ? end : buffer);
  }
  return text;
}

// Loads a profile only if exactly `kBins` usable values are found; otherwise the processor is left
// untouched and a default status returned.
NoiseProfileStatus noise_profile_parse(NoiseProcessor& processor, std::string_view text) {
  Spectrum values;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (start == i) break;
    const std::optional<float> v = read_number(text.substr(start, i - start));
    // Pieces that are not numbers are skipped and not counted, whereas a negative, infinite, NaN
    // or surplus value refuses the whole text.
    if (!v) continue;
    if (!std::isfinite(*v) || *v < 0.0f || count == kBins) return {};
    values[count++] = *v + 0.0f;  // -0 counts as 0
  }
  if (count != kBins) return {};
  const NoiseProfileStatus status = profile_status(values);
  processor.adopt_profile(values, status);
  return status;
}

}  // namespace vokari::ruido
