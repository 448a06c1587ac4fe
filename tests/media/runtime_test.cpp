// MediaRuntime sharing and release, and the media library's log reaching the facade.
#include <gtest/gtest.h>

#include <rtc_base/logging.h>

#include <algorithm>
#include <thread>

#include "media/core/library_log.h"
#include "media/factory/native.h"
#include "media/factory/runtime.h"
#include "tests/support/log_capture.h"
#include "utils/log.h"

namespace vokari::media {
namespace {

// The media library's lines come through with its own decoration, which the facade strips.
struct LogCapture : ::vokari::testkit::LogCapture {
  explicit LogCapture(std::string_view module)
      : ::vokari::testkit::LogCapture(module, [](std::string_view s) { return std::string(trim_log_line(s)); }) {}
};

TEST(MediaRuntimeTest, HoldersShareOneFactoryAndTheNextUseMakesANewOne) {
  LogCapture capture("media");
  {
    auto first = media_runtime_instance();
    auto second = media_runtime_instance();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(&native_of(first->factory()), &native_of(second->factory()));
    EXPECT_EQ(capture.count("MediaRuntime::new()"), 1);
    first.reset();
    EXPECT_EQ(capture.count("MediaRuntime::drop()"), 0);  // still held
    auto pc = second->factory().create_peer_connection({});
    EXPECT_TRUE(pc);
  }
  EXPECT_EQ(capture.count("MediaRuntime::drop()"), 1);
  auto again = media_runtime_instance();
  EXPECT_EQ(capture.count("MediaRuntime::new()"), 2);
  EXPECT_TRUE(again->factory().create_peer_connection({}));
  again.reset();
  EXPECT_EQ(capture.count("MediaRuntime::drop()"), 2);
}

TEST(MediaRuntimeTest, ConcurrentFirstUsesMakeOneRuntime) {
  LogCapture capture("media");
  std::vector<std::shared_ptr<MediaRuntime>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = media_runtime_instance(); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(capture.count("MediaRuntime::new()"), 1);
}

TEST(LogSinkTest, OneTrailingLineBreakIsCut) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"}, {"abc\r", "abc\r"}, {"abc", "abc"},
      {"", ""},           {"\n", ""},           {"a\nb\n", "a\nb"},
  };
  for (auto [in, out] : table) EXPECT_EQ(trim_log_line(in), out) << ::testing::PrintToString(std::string(in));
}

TEST(LogSinkTest, LibraryWarningsReachTheFacadeButInfoNeverDoes) {
  log_sink_init();
  log_sink_init();  // idempotent
  LogCapture capture("libwebrtc");
  RTC_LOG(LS_WARNING) << "probe warning";
  RTC_LOG(LS_INFO) << "probe info pwd:secret";
  auto lines = capture.lines();
  auto count = [&](std::string_view needle) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(count("probe warning"), 1) << "one sink: a second init adds none";
  EXPECT_EQ(count("pwd:secret"), 0);
}

// Above debug level the library must not even format its lines: with a sink installed
// it formats every verbose line before asking the sink. The sink comes back when the
// level goes down to debug, and warnings then reach the facade again.
TEST(LogSinkTest, TheLibraryFormatsNothingWhileDebugLinesAreHidden) {
  log_sink_init();
  const auto before = log::level();
  const std::pair<log::Level, bool> table[] = {
      {log::Level::Info, false}, {log::Level::Debug, true},  {log::Level::Warn, false},
      {log::Level::Trace, true}, {log::Level::Error, false}, {log::Level::Info, false},
  };
  for (auto [level, formats] : table) {
    log::set_level(level);
    EXPECT_EQ(library_formats_verbose_lines(), formats) << static_cast<int>(level);
  }
  {
    LogCapture capture("libwebrtc");  // sets the debug level
    RTC_LOG(LS_WARNING) << "back again";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("back again")) << lines[0];
  }
  log::set_level(before);
  EXPECT_EQ(library_formats_verbose_lines(), before <= log::Level::Debug);
}

TEST(LogSinkTest, NothingIsLoggedAboveDebugLevel) {
  LogCapture capture("libwebrtc");
  log::set_level(log::Level::Info);
  log_sink_forward_line("hidden\n");
  log::set_level(log::Level::Debug);
  log_sink_forward_line("shown\r\n");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"shown"});
}

}  // namespace
}  // namespace vokari::media
