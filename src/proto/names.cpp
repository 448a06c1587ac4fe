#include "src/proto/names.h"

#include <vector>

#include "src/proto/unicode.h"

namespace vokari::proto {

namespace {

constexpr std::size_t kMaxFileNameCharacters = 120;

// Characters neither kind of name keeps: controls, zero-width and direction marks (the
// Arabic letter mark included), the line and paragraph separators, direction embeddings,
// overrides and isolates, the word joiner and the invisible operators, the Hangul filler
// and the byte-order mark.
bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0x3164 ||
         c == 0xFEFF;
}

// Characters a Windows file name cannot hold, beyond the ones above.
bool is_dropped_in_file_name(char32_t c) {
  return is_dropped(c) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

// The first `limit` characters of `s` that `drop` does not remove, as UTF-8. Malformed
// bytes become U+FFFD.
template <class Drop>
std::string keep_first(std::string_view s, std::size_t limit, Drop drop) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < limit;) {
    const Utf8Char c = decode_utf8_at(s, i);
    i += c.len;
    if (drop(c.cp)) continue;
    append_utf8(out, c.cp);
    ++kept;
  }
  return out;
}

// Upper case for the reserved-name check. Only the ASCII letters of those names matter,
// and no character outside ASCII upper-cases to one of them.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Device names Windows opens instead of a file, whatever the extension: CON, PRN, AUX,
// NUL, COM0-9 and LPT0-9, and COM and LPT with a superscript one, two or three.
bool is_reserved_stem(std::string_view upper) {
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view tail = upper.substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

// Whether the stem (before the first '.'), without white space at either end, is a
// device name.
bool is_reserved_name(std::string_view name) {
  return is_reserved_stem(ascii_upper(trim_white_space(name.substr(0, name.find('.')))));
}

std::size_t character_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8_at(s, i).len;
  return n;
}

// The longest start of `s` within both limits that ends between two characters and not
// before a character that joins the previous one.
std::string_view head_within(std::string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t end = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = decode_utf8_at(s, i).len;
    if (count == chars || i + len > bytes) break;
    i += len;
    ++count;
    if (i == s.size() || !joins_previous_character(decode_utf8_at(s, i).cp)) end = i;
  }
  return s.substr(0, end);
}

// `name` within both limits, cut in its stem when its extension (from the last dot, not
// at the start) is short enough to keep.
std::string cut_file_name(std::string_view name, std::size_t chars, std::size_t bytes) {
  const std::size_t count = character_count(name);
  if (count <= chars && name.size() <= bytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != 0 && dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    const std::size_t ext_chars = character_count(ext);
    if (ext.size() <= bytes / 2 && ext_chars <= chars / 2) {
      return std::string(head_within(name.substr(0, dot), chars - ext_chars, bytes - ext.size())) + std::string(ext);
    }
  }
  return std::string(head_within(name, chars, bytes));
}

void trim_blanks_and_dots_end(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

}  // namespace

std::string clean_display_name(std::string_view name) {
  const std::string kept = keep_first(name, 32, is_dropped);
  const std::string_view trimmed = trim_white_space(kept);
  if (trimmed.empty()) return "Invitado";
  return std::string(trimmed);
}

std::string clean_chat_text(std::string_view text) { return keep_first(text, kMaxChatCharacters, is_dropped); }

std::string safe_file_name(std::string_view name) {
  // 1. The last path component.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  // 2. The characters a name may hold.
  std::string kept = keep_first(name, name.size(), is_dropped_in_file_name);
  // 3. No blanks or dots at the end.
  trim_blanks_and_dots_end(kept);
  // 4. No white space at the start.
  std::string result(trim_white_space_start(kept));
  // 5. Nothing left.
  if (result.empty()) return "archivo";
  // 6. Within 120 characters and the byte budget; a cut without the extension may end in
  // blanks or dots again.
  result = cut_file_name(result, kMaxFileNameCharacters, kMaxFileNameBytes);
  trim_blanks_and_dots_end(result);
  if (result.empty()) return "archivo";
  // 7. Reserved device names, judged on the name as it will be stored (a cut can leave a
  // bare device name), cut once more to leave room for the "_".
  if (is_reserved_name(result)) {
    result = cut_file_name(result, kMaxFileNameCharacters - 1, kMaxFileNameBytes - 1);
    trim_blanks_and_dots_end(result);
    result = "_" + result;
  }
  return result;
}

}  // namespace vokari::proto
