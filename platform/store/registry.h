#pragma once
// The per-user registry as a file-backed store: keys are paths of names separated by
// backslashes ("Software\Classes\vokari"), each holding named values of two types, text
// and 32-bit numbers; the empty name is the key's default value. Each key is a folder
// under the store's root; its values live in one file in it, rewritten atomically.
//
// Key and value names are checked: a key path of empty, "." or ".." components, or with a
// slash or a NUL, is refused, so no name can reach outside the root.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace vokari::platform {

class AtomicWriteBatch;

// A text value (REG_SZ) or a 32-bit number (REG_DWORD).
using RegistryValue = std::variant<std::string, std::uint32_t>;

class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path root) : root_(std::move(root)) {}

  // The user's store: "vokari-registro" in the user's configuration folder.
  static std::optional<RegistryStore> user();

  // Creates the key (and its parents) when missing and sets one value.
  std::error_code set(std::string_view key, std::string_view name, const RegistryValue& value);
  // Creates the key when missing and sets all of `changes` in one write of its values file:
  // a crash leaves the key with all of them or none. With a `batch` the values file is
  // added to it (over what the batch already holds for the key) and replaced on its commit.
  std::error_code set_values(std::string_view key, const std::map<std::string, RegistryValue>& changes,
                             AtomicWriteBatch* batch = nullptr);
  std::optional<RegistryValue> get(std::string_view key, std::string_view name) const;
  // Every value of a key; empty when the key does not exist.
  std::map<std::string, RegistryValue> values(std::string_view key) const;
  bool key_exists(std::string_view key) const;
  // Removes the key with its values and subkeys; a missing key is not an error. A
  // symbolic link in place of the store's folder or of a parent key is refused (nothing is
  // removed); links inside the key are removed themselves, never followed.
  std::error_code delete_tree(std::string_view key);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::optional<std::filesystem::path> folder(std::string_view key) const;
  std::filesystem::path root_;
};

}  // namespace vokari::platform
