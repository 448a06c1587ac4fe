#pragma once
// The diagnostics log "diagnostico.log" in the data folder: one line per person with shared
// sound every 2 s, telling how that sound is being received. It starts again once it has
// grown past 2,000,000 bytes; writing it never fails the caller.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/engine/call_state.h"

namespace vokari::engine {

inline constexpr std::string_view kDiagnosticLogName = "diagnostico.log";
// A log longer than this is deleted before the next line.
inline constexpr std::uint64_t kDiagnosticLogLimit = 2'000'000;

// One line, with its line feed:
// "<seconds> <tag> compartido: bufer=<a>ms minimo=<b>ms inventado=<c>% tirados=<d> cortes=<e>
// recortes=<f> mezcla=<g>ms velocidad=<±h>permil", the tag's blanks written as "_".
std::string diagnostic_line(std::uint64_t unix_seconds, std::string_view tag, const SharedAudioFigures& figures,
                            std::uint32_t minimum_delay_ms);

// Appends one line to the log in `data_folder`; every failure is ignored.
void write_diagnostic_log(const std::filesystem::path& data_folder, std::uint64_t unix_seconds, std::string_view tag,
                          const SharedAudioFigures& figures, std::uint32_t minimum_delay_ms);

}  // namespace vokari::engine
