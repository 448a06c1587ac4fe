#pragma once
// Synchronous reads of the server's sinks, sources and playing streams.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pulse_loop.h"

namespace vokari::platform::audio::pulse {

struct DeviceInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  uint32_t rate = 0;
  uint32_t monitor_source = 0;  // sinks: the source that carries what the sink plays
  bool is_monitor = false;      // sources: the monitor of a sink
};

struct StreamInfo {
  uint32_t index = 0;
  uint32_t sink = 0;
  uint32_t pid = 0;  // application.process.id; 0 when absent or unreadable
};

struct ServerDefaults {
  std::string sink;
  std::string source;
};

std::expected<std::vector<DeviceInfo>, Error> read_sinks(Loop& loop);
std::expected<std::vector<DeviceInfo>, Error> read_sources(Loop& loop);
std::expected<std::vector<StreamInfo>, Error> read_sink_inputs(Loop& loop);
std::expected<ServerDefaults, Error> read_defaults(Loop& loop);

}  // namespace vokari::platform::audio::pulse
