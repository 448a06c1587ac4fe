#pragma once
// Picks the records of one kind out of a statistics report, for tests.

#include <variant>
#include <vector>

#include "media/stats/stats.h"

namespace vokari::stats::testkit {

// Copies of the records of type `R`, in report order.
template <class R>
std::vector<R> all_of(const std::vector<RtcStats>& list) {
  std::vector<R> out;
  for (const auto& s : list) {
    if (auto* r = std::get_if<R>(&s)) out.push_back(*r);
  }
  return out;
}

}  // namespace vokari::stats::testkit
