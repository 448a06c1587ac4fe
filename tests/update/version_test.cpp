#include <gtest/gtest.h>

#include "src/update/version.h"

namespace vokari::update {
namespace {

struct VersionRow {
  const char* a;
  const char* b;
  std::strong_ordering expected;
};

TEST(VersionOrder, Table) {
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  const VersionRow rows[] = {
      {"0.2.6", "0.2.6", equal},
      {"0.2.5", "0.2.6", less},
      {"0.2.7", "0.2.6", greater},
      {"0.10.0", "0.2.6", greater},   // numbers, not text
      {"0.2.6.1", "0.2.6", greater},  // a longer list with more than zeros is newer
      {"0.2.6.0", "0.2.6", equal},    // trailing zero pieces do not count
      {"0.2.6.0.0", "0.2.6", equal},
      {"0.2", "0.2.0.0", equal},
      {"0.2.x", "0.2.0", equal},  // a piece that is not a number is 0
      {"0.2.x", "0.2.6", less},
      {"1.-1", "1", equal},
      {"4294967295", "4294967294", greater},
      {"4294967296", "0", equal},  // above 32 bits: not a number
      {"", "0", equal},
      {"0.0.1", "", greater},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(compare_versions(row.a, row.b), row.expected) << row.a << " vs " << row.b;
    // And the other way round.
    EXPECT_EQ(compare_versions(row.b, row.a), 0 <=> (row.expected < 0   ? -1
                                                     : row.expected > 0 ? 1
                                                                        : 0))
        << row.b << " vs " << row.a;
  }
}

}  // namespace
}  // namespace vokari::update
