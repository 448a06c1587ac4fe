#pragma once

#include <string_view>

namespace vokari::media {

// Makes sure the media library's log lines reach the logging facade (logger "libwebrtc",
// debug level). Only WARNING and above are subscribed: at INFO the library prints ICE
// passwords. The library's own output to stderr is switched off. The sink is installed
// only while the facade's level shows debug lines (it follows later changes of the level):
// with a sink installed the library formats every line, however verbose. Idempotent.
void log_sink_init();
// Whether the library formats its verbose lines now (true while a sink is installed).
bool library_formats_verbose_lines();
// One trailing "\r\n" or "\n" removed; nothing else trimmed.
std::string_view trim_log_line(std::string_view line);
// What the sink does with one line.
void log_sink_forward_line(std::string_view line);

}  // namespace vokari::media
