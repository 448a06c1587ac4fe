/*
 * Hands out one shared media runtime per process through a weak pointer, so callers share it while
 * one of them holds it and the next call after that builds a new one. A single mutex covers the
 * pointer and the stored options, which take effect when a runtime is built.
 */
#include "media/factory/runtime.h"

#include <mutex>

#include "media/core/library_log.h"
#include "utils/log.h"

namespace vokari::media {

namespace {

struct RuntimeSlot {
  std::mutex mutex;
  std::weak_ptr<MediaRuntime> current;
  FactoryOptions options;
};

RuntimeSlot& slot() {
  static RuntimeSlot* s = new RuntimeSlot();  // used until the process ends
  return *s;
}

spdlog::logger& runtime_logger() { return log::logger("media"); }

}  // namespace

MediaRuntime::MediaRuntime(PeerConnectionFactory factory) : factory_(std::move(factory)) {}

MediaRuntime::~MediaRuntime() {
  runtime_logger().debug("MediaRuntime::drop()");
  factory_ = PeerConnectionFactory();
}

std::shared_ptr<MediaRuntime> media_runtime_instance() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (auto live = s.current.lock()) return live;
  runtime_logger().debug("MediaRuntime::new()");
  log_sink_init();
  // Built under the lock, so two first callers cannot each make a runtime.
  auto runtime = std::make_shared<MediaRuntime>(PeerConnectionFactory::create(s.options));
  s.current = runtime;
  return runtime;
}

void media_runtime_set_options(const FactoryOptions& options) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.options = options;
}

FactoryOptions media_runtime_options() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.options;
}

}  // namespace vokari::media
