#pragma once
// The program's one secure random source.

#include <cstdint>
#include <span>

namespace vokari {

// Fills `out` from the operating system's secure random source: getrandom(2) first,
// /dev/urandom when that fails (with a warning). If both fail the program stops (fault
// stop).
void random_bytes(std::span<std::uint8_t> out);

namespace secure_random {
// A random source: fills the whole span or reports false.
using Fill = bool (*)(std::span<std::uint8_t>);
bool fill_getrandom(std::span<std::uint8_t> out);
bool fill_urandom(std::span<std::uint8_t> out);
// `random_bytes` over two given sources, for tests of the fallback.
void random_bytes_from(std::span<std::uint8_t> out, Fill primary, Fill secondary);
}  // namespace secure_random

}  // namespace vokari
