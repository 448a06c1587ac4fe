/*
 * Loads and saves the user's settings and display name as small text files. Reading goes through
 * read_user_file, then a UTF-8 check on the whole text, then parse_settings or trim_unicode_space;
 * saving builds the text and hands it to an atomic write. No failure reaches the caller: an
 * unusable file gives default settings or an empty name, and a failed save is dropped. The key
 * names in parse_settings and format_settings must stay the same, or a saved value is not found
 * again.
 */
#include "src/ui/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <charconv>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/store/atomic_file.h"
#include "src/shell/layout.h"
#include "utils/utf8.h"

namespace vokari::ui {

namespace {

// Anything but exactly "1" is off, so "eco=" or "eco=true" turns off even a setting whose default
// is on.
bool flag_value(std::string_view v) { return v == "1"; }

// A decimal floating-point number in the usual syntax, with the words inf, infinity and
// nan in any capitals; the whole text must be the number.
std::optional<float> parse_float(std::string_view v) {
  std::string_view body = v;
  bool negative = false;
  // The sign is taken off here because from_chars refuses a leading '+'; a second sign is refused
  // below, as from_chars would accept the '-' of "+-3".
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // from_chars would take "nan(...)" and hexadecimal forms of its own: only the plain
  // syntax counts.
  for (char c : body) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
                    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return std::nullopt;
  }
  float value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars stops at the first character it cannot use, so "6dB" leaves "dB" over and is
  // refused. For an out-of-range number it still reports the end of the text, so "1e999" passes on
  // to the next check.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    const std::string copy(body);
    // strtof needs a terminated string, which a view into the file's text is not.
    value = std::strtof(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint32_t> parse_u32(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // 4294967296 is one past the range and gives none, which parse_settings turns into 0.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return value;
}

}  // namespace

Settings parse_settings(std::string_view text) {
  Settings s;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Without this, a file with Windows line ends would give "1\r", which flag_value reads as off.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    // A number that does not parse sets the default again, even after a valid earlier line for the
    // same key. The fallbacks 6 and 0 repeat the initial values in Settings and must change with
    // them.
    if (key == "eco")
      s.eco = flag_value(value);
    else if (key == "voces_db")
      s.voces_db = parse_float(value).value_or(6.0f);
    else if (key == "nivelar2")
      s.nivelar2 = flag_value(value);
    else if (key == "ruido")
      s.ruido = flag_value(value);
    else if (key == "ptt")
      s.ptt = flag_value(value);
    else if (key == "calidad")
      s.calidad = parse_u32(value).value_or(0);
    else if (key == "aviso")
      s.aviso = flag_value(value);
    else if (key == "sonido")
      s.sonido = flag_value(value);
    else if (key == "parpadeo")
      s.parpadeo = flag_value(value);
    else if (key == "grafica")
      s.grafica = flag_value(value);
  }
  return s;
}

std::string shortest_float_text(float value) {
  std::array<char, 64> buffer{};
  // Fixed format without a precision gives the fewest digits that read back exactly; 64 characters
  // hold even the longest float, a tiny one with some 45 decimals.
  const auto [ptr, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), ptr);
}

std::string format_settings(const Settings& s) {
  // The lambda returns a plain pointer, so each key is made a std::string before the two can be
  // joined.
  auto flag = [](bool b) { return b ? "1" : "0"; };
  std::string out;
  out += std::string("eco=") + flag(s.eco) + "\n";
  out += "voces_db=" + shortest_float_text(s.voces_db) + "\n";
  out += std::string("nivelar2=") + flag(s.nivelar2) + "\n";
  out += std::string("ruido=") + flag(s.ruido) + "\n";
  out += std::string("ptt=") + flag(s.ptt) + "\n";
  out += "calidad=" + std::to_string(s.calidad) + "\n";
  out += std::string("aviso=") + flag(s.aviso) + "\n";
  out += std::string("sonido=") + flag(s.sonido) + "\n";
  out += std::string("parpadeo=") + flag(s.parpadeo) + "\n";
  out += std::string("grafica=") + flag(s.grafica) + "\n";
  return out;
}

std::string read_user_file(const std::filesystem::path& path, bool* ok) {
  *ok = false;
  // Opened without waiting (a FIFO would block) and without following a link; only a
  // regular file is read, and only up to the limit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxUserFile) {
    // The one byte of extra room shows growth: a total of 65536 is accepted, 65537 means too long.
    out.resize(kMaxUserFile + 1);
    std::size_t got = 0;
    bool failed = false;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that grew past the limit while being read counts as too long.
    if (!failed && got <= kMaxUserFile) {
      out.resize(got);
      *ok = true;
    } else {
      // A partial read is dropped, so the caller gets the whole file or nothing.
      out.clear();
    }
  }
  ::close(fd);
  return out;
}

Settings read_settings(const std::filesystem::path& data_folder) {
  bool ok = false;
  const std::string text = read_user_file(data_folder / shell::kSettingsFile, &ok);
  if (!ok || !is_valid_utf8(text)) return Settings{};
  return parse_settings(text);
}

std::string trim_unicode_space(std::string_view text) {
  // Valid UTF-8 is assumed; a byte that does not decode stops the trimming there.
  auto is_space_at = [&](std::size_t i, std::size_t& len) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.length == 0) return false;
    UChar32 c = 0;
    // U8_NEXT moves the offset it is given, so it works on a copy; ICU offsets are 32-bit, which
    // limits the text to under 2 GiB.
    std::int32_t offset = static_cast<std::int32_t>(i);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), c);
    len = seq.length;
    return c >= 0 && u_isUWhiteSpace(c);
  };
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < text.size() && is_space_at(begin, len)) begin += len;
  // The end: walk forward remembering where the last non-space sequence ended.
  std::size_t end = begin;
  // With "  a b \n", begin is 2 and end moves to 3 after "a" and to 5 after "b", giving "a b": the
  // inner space survives because a later character moves end past it. Text of spaces alone leaves
  // end at begin, so the result is empty.
  for (std::size_t i = begin; i < text.size();) {
    if (is_space_at(i, len)) {
      i += len;
    } else {
      const Utf8Sequence seq = utf8_sequence_at(text, i);
      // A byte that does not decode counts as one non-space byte, so the loop always advances.
      i += seq.length ? seq.length : 1;
      end = i;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

std::string read_display_name(const std::filesystem::path& data_folder) {
  bool ok = false;
  const std::string text = read_user_file(data_folder / shell::kNameFile, &ok);
  if (!ok || !is_valid_utf8(text)) return {};
  return trim_unicode_space(text);
}

void save_settings(const std::filesystem::path& data_folder, const Settings& settings) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing or unreadable folder just means nothing
  // is saved.
  if (!std::filesystem::is_directory(data_folder, ec)) return;
  (void)platform::write_file_atomically(data_folder / shell::kSettingsFile, format_settings(settings));
}

void save_display_name(const std::filesystem::path& data_folder, std::string_view name) {
  std::error_code ec;
  if (!std::filesystem::is_directory(data_folder, ec)) return;
  (void)platform::write_file_atomically(data_folder / shell::kNameFile, trim_unicode_space(name));
}

}  // namespace vokari::ui
