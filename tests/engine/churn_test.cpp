// People coming and going in a call while chat flows and files are sent, with busy threads
// loading the processor beside it (tests/support/churn_call.h): what anyone writes reaches
// every person who stays, once and in order, or the writer is told it was not sent. The
// delivery delays and the hang-up times are printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <thread>

#include "tests/support/churn_call.h"
#include "tests/support/eventually.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The value at `q` (0..1) of sorted `v`.
template <class T>
T at_quantile(const std::vector<T>& v, double q) {
  if (v.empty()) return T{};
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// How long the call runs (seconds) when VOKARI_CHURN_SECONDS does not say; set it to run
// longer (the issue's runs were 60 s and more).
constexpr int kRunSeconds = 20;
// What must have happened for the checks to mean something: the call goes on past its
// length until it has (a slow machine takes longer to let people in), within a limit.
constexpr int kEnoughJoins = 5;
constexpr std::size_t kEnoughLines = 50;

TEST(Churn, EveryLineReachesThoseWhoStayOnceAndInOrderOrSaysItWasNotSent) {
  const char* asked = std::getenv("VOKARI_CHURN_SECONDS");
  Churn::use_loopback();
  const int seconds = asked ? std::max(5, std::atoi(asked)) : kRunSeconds;
  ChurnOptions options;
  options.stayers = 2;
  options.comers = 3;
  options.busy_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  Churn churn(options);
  churn.start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the call's length, not a wait for something
  const bool enough = eventually([&] { return churn.joins() >= kEnoughJoins && churn.lines_written() >= kEnoughLines; },
                                 std::chrono::minutes(3));
  churn.quiet();
  const bool settled = churn.settle(60s);
  churn.stop();

  const auto lines = churn.lines();
  const auto received = churn.received();
  const auto hang_ups = churn.hang_ups();

  // Delivery delays at the stayers, from the line's writing to its first showing.
  std::map<std::pair<int, std::uint64_t>, Churn::Time> written;
  for (const auto& line : lines) written[{line.sender, line.number}] = line.written;
  std::vector<Ms> delays;
  for (int r = 0; r < churn.people(); ++r) {
    if (!churn.is_stayer(r) || !received.contains(r)) continue;
    for (const auto& got : received.at(r)) {
      if (auto it = written.find({got.sender, got.number}); it != written.end())
        delays.push_back(std::chrono::duration_cast<Ms>(got.seen - it->second));
    }
  }
  std::sort(delays.begin(), delays.end());
  std::vector<Ms> hang_up_times;
  for (const auto& h : hang_ups) hang_up_times.push_back(h.took);
  std::sort(hang_up_times.begin(), hang_up_times.end());
  const auto over_2s = std::count_if(hang_up_times.begin(), hang_up_times.end(), [](Ms t) { return t > 2s; });
  // Lines marked "not sent", and how many of them reached every stayer listed anyway.
  std::set<std::tuple<int, int, std::uint64_t>> got;  // receiver, sender, number
  for (const auto& [receiver, list] : received)
    for (const auto& r : list) got.emplace(receiver, r.sender, r.number);
  std::size_t not_sent = 0, not_sent_arrived = 0;
  for (const auto& line : lines) {
    if (line.last_mark != engine::ChatDelivery::NotSent) continue;
    ++not_sent;
    not_sent_arrived += std::all_of(line.stayers_listed.begin(), line.stayers_listed.end(), [&](int r) {
      return got.contains({r, line.sender, line.number});
    });
  }
  std::cout << "[ churn    ] " << seconds << " s, " << churn.people() << " engines, " << churn.joins() << " joins, "
            << lines.size() << " lines (" << not_sent << " marked not sent, " << not_sent_arrived
            << " of them at every stayer), " << churn.files_offered() << " files offered, " << churn.files_received()
            << " received\n"
            << "[ churn    ] delivery to the stayers (" << delays.size() << "): p50 "
            << at_quantile(delays, 0.5).count() << " ms, p99 " << at_quantile(delays, 0.99).count() << " ms, max "
            << (delays.empty() ? 0 : delays.back().count()) << " ms\n"
            << "[ churn    ] hang-ups (" << hang_up_times.size() << "): p50 " << at_quantile(hang_up_times, 0.5).count()
            << " ms, p90 " << at_quantile(hang_up_times, 0.9).count() << " ms, max "
            << (hang_up_times.empty() ? 0 : hang_up_times.back().count()) << " ms, " << over_2s << " over 2 s\n";

  EXPECT_TRUE(churn.faults().empty()) << testing::PrintToString(churn.faults());
  for (const auto& h : hang_ups) EXPECT_TRUE(h.ended) << churn.name(h.person) << " never ended its call";
  // Enough happened for the checks to mean something.
  EXPECT_TRUE(enough) << churn.joins() << " joins, " << lines.size() << " lines in " << seconds
                      << " s and 3 minutes more";

  // Lost: neither at a stayer the writer listed, nor marked "not sent" by the writer.
  const auto lost = churn.unresolved();
  std::ostringstream lost_text;
  for (const auto& [index, stayer] : lost) {
    const auto& line = lines[index];
    lost_text << "\n  " << churn.name(line.sender) << " #" << line.number << " to " << churn.name(stayer)
              << ", shown as " << static_cast<int>(line.last_mark) << (line.mark_seen ? "" : " (never seen)");
  }
  EXPECT_TRUE(settled && lost.empty()) << lost.size() << " line(s) lost without a mark:" << lost_text.str();

  // Once and in order: per receiver and call, each sender's numbers only go up.
  for (const auto& [receiver, list] : received) {
    std::map<std::pair<int, int>, std::uint64_t> last;  // (session, sender) -> number
    for (const auto& got : list) {
      auto& before = last[{got.session, got.sender}];
      EXPECT_GT(got.number, before) << churn.name(receiver) << " got " << churn.name(got.sender) << " #" << got.number
                                    << " after #" << before << (got.number == before ? " (twice)" : " (out of order)");
      before = std::max(before, got.number);
    }
  }
}

}  // namespace
}  // namespace vokari::testkit
