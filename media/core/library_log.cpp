#include "media/core/library_log.h"

#include <rtc_base/logging.h>

#include <mutex>
#include <string>

#include "utils/log.h"
#include "utils/log_listeners.h"

namespace vokari::media {

namespace {

class ForwardingLogSink final : public ::rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { log_sink_forward_line(message); }
};

}  // namespace

std::string_view trim_log_line(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

void log_sink_forward_line(std::string_view line) {
  auto& logger = log::logger("libwebrtc");
  if (!logger.should_log(spdlog::level::debug)) return;
  logger.debug("{}", trim_log_line(line));
}

// The library formats every line of every level as soon as one sink is installed, and
// only then asks each sink whether it wants it: a sink left installed while its lines are
// not shown costs a formatted line per verbose message (several per data packet). So the
// sink is installed only while the facade shows debug lines, and taken off otherwise.
void log_sink_init() {
  static std::mutex mutex;
  static ForwardingLogSink* sink = nullptr;  // never removed: lives until the process ends
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (sink != nullptr) return;
  sink = new ForwardingLogSink();
  ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
  ::rtc::LogMessage::SetLogToStderr(false);
  // Under `mutex`: two level changes at once leave the sink as the last level wants.
  auto follow_level = [] {
    const bool shown = log::level() <= log::Level::Debug;
    if (shown == installed) return;
    if (shown) {
      ::rtc::LogMessage::AddLogToStream(sink, ::rtc::LS_WARNING);
    } else {
      ::rtc::LogMessage::RemoveLogToStream(sink);
    }
    installed = shown;
  };
  follow_level();
  log::add_level_listener([follow_level] {
    std::lock_guard lock(mutex);
    follow_level();
  });
}

bool library_formats_verbose_lines() { return !::rtc::LogMessage::IsNoop(::rtc::LS_VERBOSE); }

}  // namespace vokari::media
