#pragma once
// Dotted version texts ("0.2.7") and their order, as update offers and the installer
// compare them.

#include <compare>
#include <string_view>

namespace vokari::update {

// Compares two version texts. Both are split at "."; each piece is read as an unsigned
// 32-bit decimal number, and a piece that is not one (empty, a letter, too large) counts
// as 0. The lists are compared piece by piece; pieces of 0 at the end do not count, so
// "0.2.6.0" equals "0.2.6" (an update to it is not offered again after installing it),
// while "0.2.6.1" is greater.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace vokari::update
