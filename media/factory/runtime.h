#pragma once
// MediaRuntime: the process-wide holder of the one peer-connection factory. It exists
// while anything holds it and is made again on the next use after the last holder let go.

#include <memory>

#include "media/factory/factory.h"

namespace vokari::media {

class MediaRuntime {
 public:
  explicit MediaRuntime(PeerConnectionFactory factory);
  MediaRuntime(const MediaRuntime&) = delete;
  MediaRuntime& operator=(const MediaRuntime&) = delete;
  // Releasing the last holder: logs "MediaRuntime::drop()" and releases the factory.
  ~MediaRuntime();

  const PeerConnectionFactory& factory() const { return factory_; }

 private:
  PeerConnectionFactory factory_;
};

// The live runtime, or a new one: logs "MediaRuntime::new()", makes sure the library's
// log sink exists, and makes a factory with the process-wide options below.
std::shared_ptr<MediaRuntime> media_runtime_instance();

// Process-wide options for the next factory the runtime makes (zero playout delay; the
// loopback-only switch is for tests). Runtimes that exist keep their factory.
void media_runtime_set_options(const FactoryOptions& options);
FactoryOptions media_runtime_options();

}  // namespace vokari::media
