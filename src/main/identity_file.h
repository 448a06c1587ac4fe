#pragma once
// The user's long-term identity in `identidad.bin` of the data folder: loaded at start,
// created on the first start. Only the 32-byte seed is stored, wrapped by the platform's
// data protection; the public key is always derived from it again.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/store/atomic_file.h"
#include "src/proto/keys.h"

namespace vokari::shell {

// The fatal start-up text an error of `load_or_create_identity` follows (after ": ").
inline constexpr std::string_view kIdentityFatal = "no se pudo abrir la identidad";
// The cause when the stored seed does not have 32 bytes.
inline constexpr std::string_view kIdentityDamaged = "identidad dañada";
// An identity file longer than this is damaged without being read further.
inline constexpr std::size_t kMaxIdentityFile = 4096;

// Loads the identity from `data_folder`/identidad.bin, creating the folder (owner only)
// and, when the file does not exist, a new identity written atomically (owner only).
// The file is never rewritten once it exists, whatever its state: an unreadable, foreign
// or damaged file is an error carrying the cause, and stays for the user to remove.
// `before_rename` is the test seam of the atomic write.
std::expected<proto::Identity, std::string> load_or_create_identity(const std::filesystem::path& data_folder,
                                                                    const platform::BeforeRename& before_rename = {});

// The whole fatal text for an error of `load_or_create_identity`.
std::string identity_fatal_text(std::string_view cause);

}  // namespace vokari::shell
