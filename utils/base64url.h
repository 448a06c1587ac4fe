#pragma once
// Base64url (RFC 4648 section 5) without padding, and its strict reader: URL-safe
// alphabet only, no '=', no impossible length, the unused low bits of the last character
// zero. So every byte string has exactly one text and every text read has exactly one
// meaning.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace vokari {

std::string base64url_encode(ByteView bytes);
std::optional<Bytes> base64url_decode(std::string_view text);
// The same into the caller's memory (say, a buffer it wipes afterwards): `out` must hold
// at least text.size() * 3 / 4 bytes; the decoded length goes to `len`.
bool base64url_decode_to(std::string_view text, std::span<std::uint8_t> out, std::size_t& len);

}  // namespace vokari
