#pragma once
// Logging facade: one named logger per module, five levels (trace, debug, info, warn,
// error). Every logger writes to the same sinks; the level is set process-wide.
//
// Never log secrets: texts that carry access tokens, TURN credentials or session
// descriptions print a placeholder instead of the value.

#include <spdlog/spdlog.h>

#include <string_view>

namespace vokari::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The logger of one module ("proto", "media", "rtc.session", ...). Created on first use;
// the reference stays valid for the life of the process.
spdlog::logger& logger(std::string_view module);

// Process-wide level of every logger, current and future. Default: Info, or the value
// of the environment variable VOKARI_LOG (trace, debug, info, warn, error).
void set_level(Level level);
Level level();

// Placeholder printed in place of secret values.
inline constexpr std::string_view kRedacted = "<oculto>";

}  // namespace vokari::log
