#pragma once
// Captures one logger's lines at debug level while it lives; the level before is restored.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace vokari::testkit {

class LogCapture {
 public:
  // How a captured line is tidied before a test sees it; the default drops the line end.
  using Tidy = std::function<std::string(std::string_view)>;

  // `pattern` is spdlog's: "%l %v" puts the level before each line.
  explicit LogCapture(std::string_view module, Tidy tidy = {}, std::size_t capacity = 512,
                      const std::string& pattern = "%v")
      : logger_(log::logger(module)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
        tidy_(std::move(tidy)),
        old_level_(log::level()) {
    sink_->set_pattern(pattern);
    logger_.sinks().push_back(sink_);
    log::set_level(log::Level::Debug);
  }
  ~LogCapture() {
    std::erase(logger_.sinks(), sink_);
    log::set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto l = sink_->last_formatted();
    for (auto& s : l) {
      if (tidy_) {
        s = tidy_(s);
      } else {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      }
    }
    return l;
  }
  long count(std::string_view line) const {
    auto l = lines();
    return std::ranges::count(l, line);
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  Tidy tidy_;
  log::Level old_level_;
};

}  // namespace vokari::testkit
