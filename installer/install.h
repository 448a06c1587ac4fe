#pragma once
// The installation: the client executable the installer carries is written into the
// user's program folder, replaces the one there (ending the running clients of that
// installation first), and is registered: the menu and desktop shortcuts, the icon, the
// vokari: link handler and the uninstall entry of the registry store.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "installer/install_error.h"
#include "platform/store/atomic_file.h"
#include "platform/store/held_folder.h"
#include "platform/store/registry.h"
#include "src/main/registration.h"

namespace vokari::installer {

// The pieces the executable is written in.
inline constexpr std::uint64_t kPieceBytes = 1 << 20;
// Progress in per mille: the writing climbs to 900, the swap gives 950, the end 1000.
inline constexpr std::uint32_t kWrittenProgress = 900;
inline constexpr std::uint32_t kSwappedProgress = 950;
inline constexpr std::uint32_t kDoneProgress = 1000;
// How the replacement is retried while a client that was just ended still holds the file.
inline constexpr int kRenameAttempts = 30;
inline constexpr std::chrono::milliseconds kRenamePause{200};
// The longest DisplayVersion read back, in UTF-16 units.
inline constexpr std::size_t kMaxVersionUnits = 64;

// The progress after the piece that starts at `offset` of a payload of `size` bytes:
// (min(offset, size - piece) + piece) × 900 / size, in 64-bit arithmetic; 900 after the
// last piece (and for a payload of one piece or none).
std::uint32_t progress_after_piece(std::uint64_t offset, std::uint64_t size);
// The number of pieces of a payload of `size` bytes.
std::uint64_t piece_count(std::uint64_t size);
// The payload's size in KiB, rounded down, as the uninstall entry states it.
std::uint32_t estimated_size_kib(std::uint64_t size);

// Where the installation goes: the program folder, the desktop's folders and the store.
struct InstallPlaces {
  std::filesystem::path program_folder;  // install_dir()
  shell::DesktopPlaces desktop;
  platform::RegistryStore* store = nullptr;  // none: nothing is registered in a store
};

// Test seams: the rename of the new executable over the old, and the pause between its
// attempts.
struct InstallSeams {
  std::function<std::error_code(platform::HeldFolder&, const std::string& from, const std::string& to)> rename;
  std::function<void(std::chrono::milliseconds)> pause;
};

// Installs `payload` as the client: the program folder (absolute; a symbolic link there is
// refused), Vokari.nuevo written in pieces (progress after each), synced and made 0755,
// renamed over Vokari.exe (30 attempts 200 ms apart), Vokari.anterior removed, the
// shortcuts (the desktop one only when `desktop`; else an existing one is removed), the
// icon, and the registration. The running clients of the installation are ended (as
// `kill_running_clients`) before the executable is written.
// The error is the first failure (`user_text` says it in Spanish).
std::expected<void, InstallError> install_client(std::span<const unsigned char> payload, bool desktop,
                                                 std::atomic<std::uint32_t>& progress, const InstallPlaces& places,
                                                 const InstallSeams& seams = {});

// Adds the shortcuts (menu always; desktop with `desktop`, else its removal) and the icon
// to `batch`.
std::error_code create_shortcuts(bool desktop, const InstallPlaces& places, const std::filesystem::path& exe,
                                 platform::AtomicWriteBatch& batch);

// Adds the URL scheme (store values, handler entry, default for vokari: links) and the
// uninstall entry with `version` and `estimated_kib` to `batch`. Failures are ignored.
void register_client(const InstallPlaces& places, const std::filesystem::path& exe, std::string_view version,
                     std::uint32_t estimated_kib, platform::AtomicWriteBatch& batch);

// Whether a client of the installation in `program_folder` runs as this user (the
// installer itself is never one).
bool is_client_running(const std::filesystem::path& program_folder);
// Ends every such client and waits until they have gone.
void kill_running_clients(const std::filesystem::path& program_folder);

// The uninstall entry's DisplayVersion: text of at most 64 UTF-16 units up to its first
// NUL, and valid UTF-8; anything else (or no entry) is none.
std::optional<std::string> read_installed_version(const platform::RegistryStore* store);

// How the installed version stands to the one carried.
enum class InstalledState : std::uint8_t { None, Older, Same, Newer };
InstalledState installed_state(const std::optional<std::string>& installed);

// The Welcome screen's title and primary button for an installed version.
struct WelcomeTexts {
  std::string title;
  std::string button;
};
WelcomeTexts welcome_texts(const std::optional<std::string>& installed);

// The silent installation (no window, no display, no question): ends the running clients
// and installs with both shortcuts; a newer installed version is left alone with a line on
// standard error. The process's exit code: 0 on success, 1 otherwise.
int silent_install(std::span<const unsigned char> payload, const InstallPlaces& places);

// The user's places: install_dir(), the desktop's folders and the user's store (kept in
// `store`).
InstallPlaces user_places(std::optional<platform::RegistryStore>& store);

}  // namespace vokari::installer
