#pragma once
// The user's files in the data folder: `ajustes.txt` (the ten settings, one "key=value"
// line each) and `nombre.txt` (the display name last used to open or join a room).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vokari::ui {

struct Settings {
  bool eco = true;            // echo cancellation
  float voces_db = 6.0f;      // extra gain of the other people's voices
  bool nivelar2 = false;      // levelling of the own voice
  bool ruido = true;          // noise reduction
  bool ptt = false;           // push-to-talk
  std::uint32_t calidad = 0;  // share quality, passed on unchanged
  bool aviso = true;          // notice cards while the window is in the background
  bool sonido = true;         // chimes
  bool parpadeo = true;       // taskbar flash for requests
  bool grafica = false;       // hardware encoding
  bool operator==(const Settings&) const = default;
};

// At most this much of a settings or name file is read; a longer file reads as missing.
inline constexpr std::size_t kMaxUserFile = 64 * 1024;

// The settings in `text` over the defaults (last line wins; unknown keys ignored).
Settings parse_settings(std::string_view text);
// The file's ten lines, in their fixed order.
std::string format_settings(const Settings& settings);
// The shortest text that reads back as `value`, without exponent ("6", "7.5", "-3").
std::string shortest_float_text(float value);

// The bytes of `path` when it is a regular file of at most kMaxUserFile bytes; empty
// otherwise (a FIFO, a folder or a device is never read from).
std::string read_user_file(const std::filesystem::path& path, bool* ok);

// `data_folder`/ajustes.txt: defaults when missing, too long, not a file or not UTF-8.
Settings read_settings(const std::filesystem::path& data_folder);
// `data_folder`/nombre.txt trimmed of Unicode white space; empty on any failure.
std::string read_display_name(const std::filesystem::path& data_folder);
// Trims Unicode white space at both ends (line breaks inside stay).
std::string trim_unicode_space(std::string_view text);

// Replace the file whole (temporary file and rename, owner only); failures are ignored.
// The data folder is not created.
void save_settings(const std::filesystem::path& data_folder, const Settings& settings);
void save_display_name(const std::filesystem::path& data_folder, std::string_view name);

}  // namespace vokari::ui
