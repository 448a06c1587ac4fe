#pragma once
// Wrapping a small secret for storage in the user's data folder.
//
// There is no per-user data protection on this system: the wrapped form only lets a
// damaged or foreign file be told apart from a good one (a fixed mark, the content, and a
// SHA-256 check over both). It does not encrypt; the secret's protection is the owner-only
// file it is written to.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vokari::platform {

// Wraps `content` (`protect` true) or unwraps a wrapped form (`protect` false). Unwrapping
// anything that was not made by wrapping, or that was changed since, fails with
// `bad_message`.
std::expected<std::string, std::error_code> protect_data(std::string_view content, bool protect);

}  // namespace vokari::platform
