/*
 * Turns one person's shared-sound figures into a line of text and appends it to the log in the
 * data folder. Formatting touches no file; the writer checks the size, opens, formats and writes,
 * keeping nothing open between calls.
 */
#include "src/engine/diagnostic_log.h"

#include <fmt/format.h>

#include <fstream>

namespace vokari::engine {

std::string diagnostic_line(std::uint64_t unix_seconds, std::string_view tag, const SharedAudioFigures& figures,
                            std::uint32_t minimum_delay_ms) {
  std::string name(tag);
  // The line's fields are split by blanks, so "Ana Luz" becomes "Ana_Luz" and stays one field.
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  const SourceStats& s = figures.source;
  return fmt::format(
      "{} {} compartido: bufer={:.0f}ms minimo={}ms inventado={:.2f}% tirados={} cortes={} recortes={} mezcla={:.0f}ms "
      "velocidad={:+.2f}permil\n",
      unix_seconds, name, figures.jitter_delay_ms, minimum_delay_ms, figures.concealed_percent, s.dropped_frames,
      s.underruns, s.resyncs, s.buffered_ms, s.rate_permille);
}

void write_diagnostic_log(const std::filesystem::path& data_folder, std::uint64_t unix_seconds, std::string_view tag,
                          const SharedAudioFigures& figures, std::uint32_t minimum_delay_ms) {
  const std::filesystem::path path = data_folder / kDiagnosticLogName;
  std::error_code ec;
  // With no log yet, `ec` is set and the removal is skipped; opening for append then creates the
  // file.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kDiagnosticLogLimit) std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  const std::string line = diagnostic_line(unix_seconds, tag, figures, minimum_delay_ms);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace vokari::engine
