/*
 * Keeps one spdlog logger per module name in a process-wide registry, all sharing one stderr sink.
 * A mutex guards the logger map and the listener list, while the level is atomic so that it can be
 * read without the lock. A level change reaches the existing loggers at once; later ones take the
 * level when they are created.
 */
#include "utils/log.h"
#include "utils/log_listeners.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vokari::log {
namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The match is exact and case-sensitive: unset, "info", "DEBUG" or an unknown word all give Info.
Level initial_level() {
  const char* env = std::getenv("VOKARI_LOG");
  if (env == nullptr) return Level::Info;
  std::string_view v(env);
  if (v == "trace") return Level::Trace;
  if (v == "debug") return Level::Debug;
  if (v == "warn") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  std::atomic<Level> level{initial_level()};
  std::vector<std::function<void()>> listeners;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

spdlog::logger& logger(std::string_view module) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(module);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(module), r.sink);
    // Read under the mutex that set_level also holds, so a new logger cannot miss a change made at
    // the same moment.
    l->set_level(to_spd(r.level.load()));
    it = r.loggers.emplace(std::string(module), std::move(l)).first;
  }
  return *it->second;
}

void set_level(Level level) {
  auto& r = registry();
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [_, l] : r.loggers) l->set_level(to_spd(level));
    // Copied so that the listeners run unlocked: one that calls logger() or add_level_listener()
    // would otherwise lock this non-recursive mutex twice.
    listeners = r.listeners;
  }
  for (auto& listener : listeners) listener();
}

void add_level_listener(std::function<void()> listener) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.listeners.push_back(std::move(listener));
}

Level level() { return registry().level.load(); }

}  // namespace vokari::log
