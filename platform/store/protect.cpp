/*
 * Converts between raw content and a stored form of mark, content and shortened digest. Wrapping
 * appends the digest of mark plus content; unwrapping recomputes it over the same bytes before
 * giving the content back.
 */
#include "platform/store/protect.h"

#include <algorithm>

#include "utils/hkdf.h"

namespace vokari::platform {

namespace {

constexpr std::string_view kMark = "VKP1";
constexpr std::size_t kCheck = 16;  // bytes of the SHA-256 kept

std::string check_of(std::string_view marked) {
  const auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(marked.data()), marked.size()));
  return std::string(reinterpret_cast<const char*>(digest.data()), kCheck);
}

}  // namespace

std::expected<std::string, std::error_code> protect_data(std::string_view content, bool protect) {
  if (protect) {
    std::string out(kMark);
    out += content;
    out += check_of(out);
    return out;
  }
  const auto bad = std::unexpected(std::make_error_code(std::errc::bad_message));
  // The shortest valid form is 4 + 16 = 20 bytes and unwraps to empty content. This length check
  // also keeps the subtractions below from wrapping.
  if (content.size() < kMark.size() + kCheck || !content.starts_with(kMark)) return bad;
  const std::string_view marked = content.substr(0, content.size() - kCheck);
  const std::string expected = check_of(marked);
  const std::string_view stored = content.substr(content.size() - kCheck);
  // Not a secret comparison: the check is public, the content is what it covers.
  if (!std::equal(expected.begin(), expected.end(), stored.begin())) return bad;
  return std::string(marked.substr(kMark.size()));
}

}  // namespace vokari::platform
