#include "src/proto/names.h"

#include <vector>

#include "src/proto/unicode.h"

namespace vokari::proto {

namespace {

// Characters neither kind of name keeps: controls, zero-width and direction marks,
// direction embeddings, overrides and isolates, and the byte-order mark.
bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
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
  // 2. The first 120 characters kept.
  std::string kept = keep_first(name, 120, is_dropped_in_file_name);
  // 3. No blanks or dots at the end.
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '.')) kept.pop_back();
  // 4. No white space at the start.
  const std::string result(trim_white_space_start(kept));
  // 5. Nothing left.
  if (result.empty()) return "archivo";
  // 6. Reserved device names.
  const std::string_view stem = std::string_view(result).substr(0, result.find('.'));
  if (is_reserved_stem(ascii_upper(trim_white_space(stem)))) return "_" + result;
  return result;
}

}  // namespace vokari::proto
