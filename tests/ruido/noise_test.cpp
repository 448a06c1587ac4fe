/*
 * Checks a noise reducer for 16-bit samples from its transform up to the text form of its profile,
 * using only seeded noise, a computed tone and generated text. Samples pass through `run`, and a
 * processor keeps its state between runs, so a test can measure first and reduce afterwards. A
 * profile gets into a processor by measurement or by parsing, and for both ways the tests compare
 * the reported status, the profile left behind and the floor gain. Order matters for measurements:
 * the result is pending only once enough frames have gone through, and taking it clears it.
 */
#include "src/ruido/noise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vokari::ruido {
namespace {

// The seed fixes the samples, so a bound that holds once holds on the next run; a test that wants
// other noise of the same level changes only the seed. `amplitude` must not exceed 32767, or the
// rounded value no longer fits the cast.
std::vector<std::int16_t> white_noise(std::size_t count, double amplitude, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::int16_t> out(count);
  for (auto& s : out) s = static_cast<std::int16_t>(std::lround(amplitude * u(rng)));
  return out;
}

// Runs `input` through the processor in chunks of `chunk` samples and returns the output.
std::vector<std::int16_t> run(NoiseProcessor& p, std::vector<std::int16_t> input, bool reduce,
                              std::size_t chunk = 480) {
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    // The last chunk may be short: 20,000 samples in chunks of 7000 go in as 7000, 7000 and 6000.
    // Without the minimum the span would reach past the end of the vector.
    const std::size_t n = std::min(chunk, input.size() - i);
    // `process` overwrites the span it is given. `input` is taken by value, so the caller's
    // samples survive for comparison with the output.
    p.process(std::span(input.data() + i, n), reduce);
  }
  // As long as the input, although the output lags by 1024 samples: the last 1024 stay in the
  // processor and come out at the start of the next `run` on it.
  return input;
}

// Puts no space after the last value, so callers can append " 2" or " nan" as exactly one more
// word.
std::string repeat_value(const std::string& value, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? " " : "") + value;
  return text;
}

TEST(Fft, MatchesTheDiscreteFourierTransform) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::array<float, kFftSize> re, im;
  for (std::size_t i = 0; i < kFftSize; ++i) {
    re[i] = u(rng);
    im[i] = u(rng);
  }
  // The reference is the defining sum, computed in double precision so that its own error stays
  // far below the single-precision result under test.
  for (const bool inverse : {false, true}) {
    std::vector<std::complex<double>> expected(kFftSize);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < kFftSize; ++k) {
      std::complex<double> sum = 0;
      for (std::size_t n = 0; n < kFftSize; ++n) {
        // The factor repeats every 1024 steps, so the product is reduced first and the angle stays
        // within one turn, where sine and cosine lose no precision. For n = k = 1023 the product
        // 1046529 leaves 1, a turn of 1/1024.
        const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((n * k) % kFftSize) / kFftSize;
        sum += std::complex<double>(re[n], im[n]) * std::polar(1.0, angle);
      }
      // Only the inverse divides by the size, which fixes the scaling that `fft_1024` has to
      // follow and lets the round trip below return the input unscaled.
      expected[k] = inverse ? sum / static_cast<double>(kFftSize) : sum;
    }
    // The transform works in place, so each direction gets its own copy of the random input.
    auto r = re, i = im;
    fft_1024(r, i, inverse);
    double worst = 0, scale = 0;
    for (std::size_t k = 0; k < kFftSize; ++k) {
      worst = std::max(worst, std::abs(std::complex<double>(r[k], i[k]) - expected[k]));
      scale = std::max(scale, std::abs(expected[k]));
    }
    // The error is relative to the largest bin, since a bin that happens to be near zero would
    // make a per-bin ratio meaningless.
    EXPECT_LT(worst / scale, 1e-5) << (inverse ? "inverse" : "forward");
  }
  // And the inverse undoes the forward transform.
  auto r = re, i = im;
  fft_1024(r, i, false);
  fft_1024(r, i, true);
  for (std::size_t n = 0; n < kFftSize; ++n) {
    EXPECT_NEAR(r[n], re[n], 1e-5f);
    EXPECT_NEAR(i[n], im[n], 1e-5f);
  }
}

TEST(NoiseProcessor, WithoutReductionTheOutputIsTheInputDelayed) {
  // Ragged chunk sizes: the delay must not depend on how the samples arrive.
  for (const std::size_t chunk : {480, 1023, 1, 7000}) {
    // A new processor for each chunk size, as leftover samples from the size before would
    // otherwise show up in the first 1024 outputs.
    NoiseProcessor p;
    const auto input = white_noise(20'000, 20'000, 3);
    const auto output = run(p, input, false, chunk);
    for (std::size_t n = 0; n < 1024; ++n) ASSERT_EQ(output[n], 0) << chunk << " at " << n;
    // The first 512 come out faded in by the squared window (no previous half to add).
    for (std::size_t n = 1024; n < 1536; ++n) {
      // The weight climbs from nearly 0 at n = 1024 to nearly 1 at n = 1535. Later samples get two
      // overlapping halves whose squared windows, sin² and cos² of the same angle, add up to 1, so
      // from 1536 on the input returns at full level.
      const double w = std::sin(std::numbers::pi * (static_cast<double>(n - 1024) + 0.5) / 1024.0);
      ASSERT_NEAR(output[n], input[n - 1024] * w * w, 1.5) << chunk << " at " << n;
    }
    for (std::size_t n = 1536; n < input.size(); ++n)
      ASSERT_NEAR(output[n], input[n - 1024], 1) << chunk << " at " << n;
  }
}

TEST(NoiseProcessor, ReductionLowersSteadyNoiseAndKeepsALoudTone) {
  NoiseProcessor p;
  p.start_measure();
  // 300,000 samples are more than the 288,256 a measurement needs, so it has ended when `run`
  // returns.
  run(p, white_noise(300'000, 1000, 11), true);
  ASSERT_EQ(p.take_pending_result().state, NoiseProfileState::Valid);

  const auto rms = [](const std::vector<std::int16_t>& v, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(v.size() - from));
  };
  // Seed 12 gives noise of the measured level but with other samples, so the reduction has to come
  // from the profile and not from a match with what was measured.
  const auto noise = white_noise(96'000, 1000, 12);
  // The first 1024 outputs still belong to the measuring run. The RMS starts at 48,000, which
  // leaves them out along with the time the gains take to settle.
  const auto quiet = run(p, noise, true);
  // Down by about the depth (the floor gain), far below half.
  EXPECT_LT(rms(quiet, 48'000), 0.3 * rms(noise, 48'000));

  std::vector<std::int16_t> tone = white_noise(96'000, 1000, 13);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(
        tone[i] + 12'000 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48'000.0));
  }
  const auto loud = run(p, tone, true);
  // A sine of peak 12,000 has an RMS of about 8485, so the bound is about 7637. The noise alone,
  // near 577, could not reach it.
  EXPECT_GT(rms(loud, 48'000), 0.9 * 12'000 / std::sqrt(2.0));
}

TEST(NoiseProcessor, MeasurementAcceptsSteadyNoiseAfter562Frames) {
  NoiseProcessor p;
  EXPECT_FALSE(p.measuring());
  p.start_measure();
  EXPECT_TRUE(p.measuring());
  // 562 analysis frames need 1024 + 561 x 512 samples.
  const auto noise = white_noise(1024 + 561 * 512, 3000, 5);
  // One sample short of the 288,256 needed: the measurement must still be running with nothing to
  // take. The single sample in the second run then completes the last frame, which shows that the
  // count carries over between runs.
  run(p, std::vector(noise.begin(), noise.end() - 1), false);
  EXPECT_TRUE(p.measuring());
  EXPECT_EQ(p.take_pending_result().state, NoiseProfileState::None);
  run(p, std::vector(noise.end() - 1, noise.end()), false);
  EXPECT_FALSE(p.measuring());

  const NoiseProfileStatus s = p.take_pending_result();
  EXPECT_EQ(s.state, NoiseProfileState::Valid);
  ASSERT_TRUE(p.profile().has_value());
  EXPECT_EQ(s, profile_status(*p.profile()));
  // Uniform noise of amplitude 3000 / 32768: power 1/3 x a^2 per sample; the windowed
  // spectrum's two-sided sum over 2^19 gives about that level.
  EXPECT_NEAR(s.level_db, 10.0 * std::log10(std::pow(3000.0 / 32'768.0, 2) / 3.0), 0.5);
  // The depth is in decibels of amplitude, hence the division by 20: a depth of 24 dB is a gain of
  // about 0.063, and 12 dB about 0.25.
  EXPECT_FLOAT_EQ(p.floor_gain(), static_cast<float>(std::pow(10.0, -s.depth_db / 20.0)));
  EXPECT_EQ(p.take_pending_result().state, NoiseProfileState::None);  // taken once
}

TEST(NoiseProcessor, MeasurementRejectsUnsteadyEnergy) {
  // Louder stretches `ratio` times the amplitude: alternating seconds put the 10th and
  // 90th percentile frames in different stretches; a single burst counts only when it
  // covers more than a tenth of the frames.
  struct Case {
    const char* what;
    double ratio;
    std::size_t loud_from, loud_to;  // samples of one burst; 0, 0 alternates seconds
    NoiseProfileState state;
  };
  // The ratios are amplitudes: 20 log10(2.6) is 8.3 dB and 20 log10(3) is 9.5 dB, so the accepted
  // spread ends between the two. The long burst covers 57,600 samples, about a fifth of the
  // measured stretch, and the short one 9600, about 3 percent, too few to move the 90th
  // percentile.
  const Case cases[] = {
      {"steady", 1.0, 0, 0, NoiseProfileState::Valid},
      {"8.3 dB apart", 2.6, 0, 0, NoiseProfileState::Valid},
      {"9.5 dB apart", 3.0, 0, 0, NoiseProfileState::Rejected},
      {"speech half the time", 10.0, 0, 0, NoiseProfileState::Rejected},
      {"a knock over a fifth of the time", 10.0, 48'000, 105'600, NoiseProfileState::Rejected},
      {"a knock shorter than a tenth", 10.0, 48'000, 57'600, NoiseProfileState::Valid},
  };
  for (const Case& c : cases) {
    NoiseProcessor p;
    // Starts from a known profile, so that a rejected measurement has something to leave
    // untouched.
    ASSERT_EQ(noise_profile_parse(p, repeat_value("0.5", kBins)).state, NoiseProfileState::Valid);
    const std::vector<float> before(p.profile()->begin(), p.profile()->end());
    const float floor_before = p.floor_gain();

    p.start_measure();
    auto input = white_noise(300'000, 1000, 9);
    for (std::size_t i = 0; i < input.size(); ++i) {
      // Without a burst, the odd seconds are loud: samples 48,000 to 95,999, then 144,000 to
      // 191,999 and so on.
      const bool loud = c.loud_to > 0 ? (i >= c.loud_from && i < c.loud_to) : (i / 48'000) % 2 == 1;
      if (loud) input[i] = static_cast<std::int16_t>(std::lround(input[i] * c.ratio));
    }
    run(p, input, true);
    const NoiseProfileStatus s = p.take_pending_result();
    EXPECT_EQ(s.state, c.state) << c.what;
    const std::vector<float> after(p.profile()->begin(), p.profile()->end());
    if (c.state == NoiseProfileState::Rejected) {
      EXPECT_EQ(after, before) << c.what;
      // Compared exactly, because a rejected measurement must not even recompute the floor gain.
      EXPECT_EQ(p.floor_gain(), floor_before) << c.what;
    } else {
      EXPECT_NE(after, before) << c.what;
    }
  }
}

TEST(NoiseProfile, LevelSetsTheDepth) {
  // A flat profile of v per bin has level 10 log10(2 x 513 v / 2^19).
  struct Case {
    double level_db;
    float depth_db;
  };
  // Between -70 and -46 dB the depth rises by half a decibel per decibel, so -58 gives 12 + 12 / 2
  // = 18. The outer rows show that it stays at 12 below that range and at 24 above it.
  const Case cases[] = {
      {-120.0, 12.0f}, {-70.0, 12.0f}, {-58.0, 18.0f}, {-46.0, 24.0f}, {-10.0, 24.0f},
  };
  for (const Case& c : cases) {
    // Solves the level formula for v: -10 dB gives 0.1 x 524,288 / 1026, about 51.1.
    const double v = std::pow(10.0, c.level_db / 10.0) * 524'288.0 / (2.0 * kBins);
    std::ostringstream text;
    text.precision(17);
    // At -120 dB v is about 5.1e-10, so the default six decimals would print it as zero; 17
    // decimals keep about eight significant digits.
    for (std::size_t k = 0; k < kBins; ++k) text << (k ? " " : "") << std::fixed << v;
    NoiseProcessor p;
    const NoiseProfileStatus s = noise_profile_parse(p, text.str());
    EXPECT_EQ(s.state, NoiseProfileState::Valid) << c.level_db;
    EXPECT_NEAR(s.level_db, c.level_db, 1e-3) << c.level_db;
    EXPECT_NEAR(s.depth_db, c.depth_db, 1e-3) << c.level_db;
    EXPECT_NEAR(p.floor_gain(), std::pow(10.0, -c.depth_db / 20.0), 1e-6) << c.level_db;
  }
  // The zero profile bottoms out at 10^-12.
  NoiseProcessor p;
  EXPECT_FLOAT_EQ(noise_profile_parse(p, repeat_value("0", kBins)).level_db, -120.0f);
}

TEST(NoiseProfile, ParseNeedsExactly513FiniteNonNegativeNumbers) {
  struct Case {
    const char* what;
    std::string text;
    NoiseProfileState state;
  };
  // One number short, so the word or words a row appends decide the outcome.
  const std::string ok = repeat_value("1.5", kBins - 1);
  // In the row with words between, only the 2 counts after the 512 numbers: `1,5`, `0x10` and `--`
  // are passed over whole. Had any of them been read as a number, the total would exceed 513 and
  // the text would be refused.
  const Case cases[] = {
      {"513 numbers", ok + " 2", NoiseProfileState::Valid},
      {"512 numbers", ok, NoiseProfileState::None},
      {"514 numbers", ok + " 2 3", NoiseProfileState::None},
      {"empty", "", NoiseProfileState::None},
      {"minus zero counts as zero", ok + " -0", NoiseProfileState::Valid},
      {"negative", ok + " -0.001", NoiseProfileState::None},
      {"infinity", ok + " inf", NoiseProfileState::None},
      {"not a number", ok + " nan", NoiseProfileState::None},
      {"too large for single precision", ok + " 1e39", NoiseProfileState::None},
      {"too small reads as zero", ok + " 1e-50", NoiseProfileState::Valid},
      {"exponent notation reads", ok + " 2.5e-3", NoiseProfileState::Valid},
      {"words between are skipped", "ruido: " + ok + " x 2 1,5 0x10 --", NoiseProfileState::Valid},
      {"any whitespace separates", "\n\t " + repeat_value("3", kBins - 1) + "\r\n4\n", NoiseProfileState::Valid},
  };
  for (const Case& c : cases) {
    NoiseProcessor p;
    EXPECT_EQ(noise_profile_parse(p, c.text).state, c.state) << c.what;
    EXPECT_EQ(p.profile().has_value(), c.state == NoiseProfileState::Valid) << c.what;
  }
  NoiseProcessor p;
  noise_profile_parse(p, ok + " -0");
  // -0 compares equal to 0, so only the sign bit shows that the stored value is a plain zero.
  EXPECT_FALSE(std::signbit((*p.profile())[512]));
}

TEST(NoiseProfile, RefusedTextKeepsThePreviousProfile) {
  NoiseProcessor p;
  ASSERT_EQ(noise_profile_parse(p, repeat_value("0.25", kBins)).state, NoiseProfileState::Valid);
  const float floor = p.floor_gain();
  EXPECT_EQ(noise_profile_parse(p, repeat_value("7", kBins - 1) + " nan").state, NoiseProfileState::None);
  // The refused text starts with 512 readable sevens, so a parser that stored values as it read
  // them would leave 7 here.
  EXPECT_EQ((*p.profile())[0], 0.25f);
  EXPECT_EQ(p.floor_gain(), floor);
}

TEST(NoiseProfile, TextIsShortestFixedNotationAndRoundTripsBitForBit) {
  NoiseProcessor none;
  EXPECT_FALSE(noise_profile_to_text(none).has_value());

  // Values across the whole single-precision range, written with exponents to load them.
  std::vector<float> values = {0.0f,
                               2.0f,
                               0.000123f,
                               1.5f,
                               100.0f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               1e-30f,
                               123456.79f,
                               0.1f,
                               3e38f};
  std::mt19937 rng(1);
  // The upper bound is the bit pattern of the largest finite float; the next one, 0x7f800000, is
  // infinity, which the parser refuses.
  std::uniform_int_distribution<std::uint32_t> bits(0, 0x7f7fffff);  // finite, non-negative
  while (values.size() < kBins) values.push_back(std::bit_cast<float>(bits(rng)));
  std::ostringstream text;
  // Scientific notation with 9 decimals has 10 significant digits, and 9 are enough to bring back
  // any float exactly.
  text.precision(9);
  for (float v : values) text << std::scientific << v << ' ';

  NoiseProcessor p;
  ASSERT_EQ(noise_profile_parse(p, text.str()).state, NoiseProfileState::Valid);
  const std::string written = *noise_profile_to_text(p);
  // Even the largest float and the smallest denormal have to be written out in plain digits,
  // without an exponent.
  EXPECT_EQ(written.find_first_of("eE+\n"), std::string::npos);
  EXPECT_EQ(written.find("  "), std::string::npos);
  EXPECT_NE(written.front(), ' ');
  EXPECT_NE(written.back(), ' ');
  EXPECT_EQ(written.rfind("0 2 0.000123 1.5 100 ", 0), 0u) << written.substr(0, 40);

  NoiseProcessor q;
  ASSERT_EQ(noise_profile_parse(q, written).state, NoiseProfileState::Valid);
  for (std::size_t k = 0; k < kBins; ++k) {
    // Checked against the original values rather than against `p`, so an error made in the first
    // parse shows too; comparing bits also tells 0 from -0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*q.profile())[k]), std::bit_cast<std::uint32_t>(values[k])) << k;
  }
  EXPECT_EQ(*noise_profile_to_text(q), written);
}

TEST(NoiseProfile, MeasuredProfileRoundTripsBitForBit) {
  NoiseProcessor p;
  p.start_measure();
  run(p, white_noise(300'000, 500, 21), false);
  ASSERT_EQ(p.take_pending_result().state, NoiseProfileState::Valid);
  NoiseProcessor q;
  const NoiseProfileStatus s = noise_profile_parse(q, *noise_profile_to_text(p));
  ASSERT_EQ(s.state, NoiseProfileState::Valid);
  // Exact equality is right here: the text must lose nothing, and the floor gain follows from the
  // profile alone.
  EXPECT_EQ(*q.profile(), *p.profile());
  EXPECT_EQ(q.floor_gain(), p.floor_gain());
}

}  // namespace
}  // namespace vokari::ruido
