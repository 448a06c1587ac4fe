// Damaged reports: seeded random edits of valid reports must give a list or an error,
// never a crash (run under AddressSanitizer and UndefinedBehaviorSanitizer by the
// stats-asan stage).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "media/stats/stats.h"
#include "tests/support/build_paths.h"

namespace vokari::stats {
namespace {

// The built-in reports keep the test useful when the data directory is absent. Directory order is
// unspecified, so the damaged texts repeat from run to run only while the files are listed in the
// same order.
std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      R"([{"type":"outbound-rtp","id":"O","timestamp":1,"bytesSent":5,"qualityLimitationReason":{"cpu":null},"qualityLimitationDurations":{"none":1.5,"cpu":0}}])",
      R"([{"type":"transport","iceRole":"controlling","dtlsState":null},["track"],{"type":"local-candidate","port":-1,"networkType":"wifi"}])",
      R"([{"type":"data-channel","label":"a\"b\\c\u0001","state":"open","dataChannelIdentifier":-7}])",
  };
  const std::filesystem::path dir = VOKARI_STATS_DATA_DIR;
  if (std::filesystem::exists(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // Only reports that read as they stand (the library's own text of a report with a
      // crafted label does not).
      if (read_stats_report(text.str())) out.push_back(text.str());
    }
  }
  return out;
}

TEST(StatsMutation, DamagedReportsNeverCrash) {
  // Pieces that hit edges of the reader: structure out of place, a number too large for a double,
  // 2^64 as one more than 64 bits hold, bytes that are not valid UTF-8 by themselves, and a lone
  // surrogate.
  static constexpr std::string_view kPieces[] = {"\"",       "\\",      "[",
                                                 "]",        "{",       "}",
                                                 ",",        ":",       "-",
                                                 "0",        "1e400",   "18446744073709551616",
                                                 "null",     "true",    "\"type\":\"codec\"",
                                                 "\"type\"", "\xff",    "\xc3",
                                                 "\\u0000",  "\\ud800", ".5"};
  std::mt19937_64 rng(20261214);
  std::size_t read = 0, refused = 0;
  for (const std::string& seed : seeds()) {
    // A seed must read cleanly first, so that a refusal further down comes from the edits.
    ASSERT_TRUE(read_stats_report(seed).has_value()) << seed.substr(0, 200);
    for (int round = 0; round < 600; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing can empty the text, and `rng() % text.size()` would then divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 4) {
          case 0: text[at] = static_cast<char>(rng()); break;
          case 1: text.insert(at, kPieces[rng() % std::size(kPieces)]); break;
          // The length may run past the end; `erase` and `substr` both stop at the last byte.
          case 2: text.erase(at, 1 + rng() % 16); break;
          // Doubles up to 64 bytes in place, which can produce repeated keys and elements.
          case 3: text.insert(at, text.substr(at, 1 + rng() % 64)); break;
        }
      }
      auto r = read_stats_report(text);
      // Both outcomes are fine, as some edits leave a valid report; a refusal must still carry a
      // line number and a message.
      if (r) {
        ++read;
      } else {
        ++refused;
        EXPECT_GE(r.error().line, 1u);
        EXPECT_FALSE(r.error().message.empty());
      }
    }
  }
  // Guards against edits that damage nothing. The number still readable is only recorded, not
  // judged.
  EXPECT_GT(refused, 0u);
  RecordProperty("read", static_cast<int>(read));
}

}  // namespace
}  // namespace vokari::stats
