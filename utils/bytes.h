#pragma once
// The byte types every part of the program passes around.

#include <cstdint>
#include <span>
#include <vector>

namespace vokari {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace vokari
