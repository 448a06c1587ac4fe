#include "src/update/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace vokari::update {

namespace {

std::uint32_t piece_value(std::string_view piece) {
  std::uint32_t value = 0;
  const char* end = piece.data() + piece.size();
  const auto [ptr, ec] = std::from_chars(piece.data(), end, value);
  if (ec != std::errc{} || ptr != end) return 0;
  return value;
}

// The pieces' values without the trailing zeros.
std::vector<std::uint32_t> pieces(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    out.push_back(piece_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  // Lexicographic order of the trimmed lists: on a common prefix the shorter is smaller.
  return pieces(a) <=> pieces(b);
}

}  // namespace vokari::update
