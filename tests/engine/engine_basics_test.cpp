/*
 * Checks how wall-clock times become unsigned Unix counts and message counters, and how a wss
 * address is split into the parts a connection needs. Times are given as fixed points or through a
 * manual clock, so no result depends on when the tests run. Each test builds its own values, so
 * they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "src/engine/engine_time.h"
#include "src/engine/signal_address.h"

namespace vokari::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TP = std::chrono::system_clock::time_point;

TEST(EngineTime, UnixSecondsMillisAndMicrosAreZeroBefore1970) {
  EXPECT_EQ(unix_seconds(TP(seconds(-5))), 0u);
  // One millisecond before the epoch is the edge case: rounded down to -1 s and cast to unsigned,
  // it would become a huge number instead of 0.
  EXPECT_EQ(unix_seconds(TP(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_seconds(TP(seconds(0))), 0u);
  // The fraction is cut, not rounded: 999 ms past the second still gives 1700000000.
  EXPECT_EQ(unix_seconds(TP(milliseconds(1700000000999))), 1700000000u);
  EXPECT_EQ(unix_millis(TP(milliseconds(1700000000123))), 1700000000123u);
  EXPECT_EQ(unix_millis(TP(seconds(-1))), 0u);
  EXPECT_EQ(rt::unix_micros(TP(std::chrono::microseconds(1700000000123456))), 1700000000123456u);
  EXPECT_EQ(rt::unix_micros(TP(std::chrono::microseconds(-1))), 0u);
}

TEST(EngineTime, NowSecondsComeFromTheInjectedClockAndAreZeroBefore1970) {
  rt::ManualClock clock(TP(milliseconds(1700000000999)));
  EXPECT_EQ(unix_now_seconds(clock), 1700000000u);
  clock.set_wall(TP(seconds(-5)));
  EXPECT_EQ(unix_now_seconds(clock), 0u);
}

TEST(EngineTime, MessageCounterStartsAtMillisAndOnlyRises) {
  MessageCounter c(TP(milliseconds(1700000000123)));
  EXPECT_EQ(c.current(), 1700000000123u);
  // The counter rises before it is returned, so the starting value ending in 123 is never handed
  // out by next().
  EXPECT_EQ(c.next(), 1700000000124u);
  EXPECT_EQ(c.next(), 1700000000125u);
  MessageCounter before_epoch(TP(seconds(-10)));
  // A start before 1970 counts as 0, so the first value is 1.
  EXPECT_EQ(before_epoch.next(), 1u);
}

TEST(EngineTime, MessageCounterStartsFromTheInjectedClock) {
  rt::ManualClock clock(TP(milliseconds(1700000000123)));
  MessageCounter c(clock);
  EXPECT_EQ(c.next(), 1700000000124u);
}

TEST(SignalAddress, DefaultIsWssOnPathWs) {
  EXPECT_EQ(signalling_address(), "wss://" + std::string(kDefaultSignallingHost) + "/ws");
  auto a = parse_wss_address(signalling_address());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->host, kDefaultSignallingHost);
  EXPECT_EQ(a->port, "443");
  EXPECT_EQ(a->target, "/ws");
  // The Host header leaves out the default port 443, while 8443 below stays in it.
  EXPECT_EQ(a->host_header, kDefaultSignallingHost);
}

TEST(SignalAddress, Parsing) {
  auto a = parse_wss_address("wss://localhost:8443/ws");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->host, "localhost");
  EXPECT_EQ(a->port, "8443");
  EXPECT_EQ(a->host_header, "localhost:8443");
  auto v6 = parse_wss_address("wss://[::1]:9000/ws");
  ASSERT_TRUE(v6.has_value());
  // The brackets go from the host but stay in the header, where they keep the address's colons
  // apart from the port's.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:9000");
  for (const char* bad : {"ws://h/ws", "https://h/ws", "wss:///ws", "wss://h:0/ws", "wss://h:70000/ws", "wss://h:x/ws",
                          "wss://user@h/ws", "wss://h:/ws", "wss://[::1/ws"}) {
    EXPECT_FALSE(parse_wss_address(bad).has_value()) << bad;
  }
  // Blanks and control characters would split the request line or the Host header.
  for (std::string bad :
       {std::string("wss://h\r\nX-Evil: 1/ws"), std::string("wss://h/ws HTTP/1.0"),
        std::string("wss://h\0.example/ws", 19), std::string("wss://h/w\ts"), std::string("wss://h:443\x7f/ws")}) {
    EXPECT_FALSE(parse_wss_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vokari::engine
