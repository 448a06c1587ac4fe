#include "installer/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/process/processes.h"
#include "src/shell/layout.h"
#include "src/main/uninstall.h"
#include "src/update/version.h"
#include "utils/utf8.h"

namespace vokari::installer {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kExecutableMode = 0755;

std::unexpected<InstallError> failure(InstallError::Step step, const std::error_code& ec) {
  return std::unexpected(InstallError::at(step, ec));
}

std::string file_name(std::string_view extension) {
  return shell::sibling_executable(shell::kExecutableName, extension).string();
}

// The folder the running clients are matched against: resolved, as /proc names their
// executables.
fs::path resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : r;
}

std::function<bool(const platform::ProcessFacts&)> client_of(const fs::path& program_folder) {
  return [folder = resolved(program_folder), uid = platform::current_user_id()](const platform::ProcessFacts& p) {
    return shell::is_installed_client(p, uid, folder);
  };
}

// The UTF-16 units of valid UTF-8 text: one per sequence, two for those of four bytes.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Adds `content` for `path` with `mode` to `batch`, making the folder first.
std::error_code write_file(const fs::path& path, std::string_view content, mode_t mode,
                           platform::AtomicWriteBatch& batch) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  return batch.add(path, content, mode);
}

}  // namespace

std::uint32_t progress_after_piece(std::uint64_t offset, std::uint64_t size) {
  if (size <= kPieceBytes) return kWrittenProgress;
  const std::uint64_t done = std::min(offset, size - kPieceBytes) + kPieceBytes;
  return static_cast<std::uint32_t>(done * kWrittenProgress / size);
}

std::uint64_t piece_count(std::uint64_t size) { return (size + kPieceBytes - 1) / kPieceBytes; }

std::uint32_t estimated_size_kib(std::uint64_t size) { return static_cast<std::uint32_t>(size / 1024); }

std::expected<void, InstallError> install_client(std::span<const unsigned char> payload, bool desktop,
                                                 std::atomic<std::uint32_t>& progress, const InstallPlaces& places,
                                                 const InstallSeams& seams) {
  const fs::path& folder = places.program_folder;
  // Without an application-data folder the path is relative, and would land wherever the
  // installer happens to run.
  if (!folder.is_absolute()) {
    return std::unexpected(
        InstallError{.step = InstallError::Step::Folder, .system = {}, .folder = folder, .detail = {}});
  }
  // The running clients are ended first, on this thread: the scan of the processes costs
  // a fraction of the copy, less than starting a thread to run it beside the copy would.
  kill_running_clients(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failure(InstallError::Step::Folder, ec);
  auto held = platform::HeldFolder::open(folder);
  if (!held) return failure(InstallError::Step::Folder, held.error());

  const std::string fresh = file_name(shell::kNewExecutableExtension);
  const std::string exe(shell::kExecutableName);
  {
    auto file = held->create(fresh, kExecutableMode);
    if (!file) return failure(InstallError::Step::Write, file.error());
    // The payload linked into the installer is copied from the installer's file, which
    // spares reading each page of it through memory; other payloads are written.
    auto from_file = platform::ProgramBytes::find(payload);
    for (std::uint64_t off = 0; off < payload.size(); off += kPieceBytes) {
      const std::uint64_t n = std::min<std::uint64_t>(kPieceBytes, payload.size() - off);
      std::error_code written;
      if (from_file) {
        written = file->copy(*from_file, off, n);
        // A file system that cannot copy so gets the bytes from memory instead.
        if (written && off == 0) from_file.reset();
      }
      if (!from_file) written = file->write(payload.subspan(off, n));
      if (written) return failure(InstallError::Step::Write, written);
      // The disk starts on each piece while the next is copied.
      file->start_writeback();
      progress.store(progress_after_piece(off, payload.size()));
    }
    if (payload.empty()) progress.store(kWrittenProgress);
    if (auto synced = file->sync()) return failure(InstallError::Step::Write, synced);
    if (auto closed = file->close()) return failure(InstallError::Step::Write, closed);
  }

  // A client that was just ended may still hold the old file for a moment.
  std::error_code renamed;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (attempt > 0) {
      if (seams.pause)
        seams.pause(kRenamePause);
      else
        std::this_thread::sleep_for(kRenamePause);
    }
    renamed = seams.rename ? seams.rename(*held, fresh, exe) : held->rename(fresh, exe);
    if (!renamed) break;
  }
  if (renamed) {
    (void)held->remove(fresh);
    return failure(InstallError::Step::Replace, renamed);
  }
  progress.store(kSwappedProgress);

  // The shortcuts, the icon and the registration are written in one batch: their syncs,
  // and the program folder's after the swap, share the disk's journal commits instead of
  // taking one or two each.
  const fs::path exe_path = folder / exe;
  platform::AtomicWriteBatch batch;
  if (auto made = create_shortcuts(desktop, places, exe_path, batch)) {
    return failure(InstallError::Step::Shortcuts, made);
  }
  register_client(places, exe_path, shell::kClientVersion, estimated_size_kib(payload.size()), batch);
  if (auto committed = batch.commit()) return failure(InstallError::Step::Shortcuts, committed);
  (void)held->sync();
  (void)held->remove(file_name(shell::kOldExecutableExtension));
  progress.store(kDoneProgress);
  return {};
}

std::error_code create_shortcuts(bool desktop, const InstallPlaces& places, const fs::path& exe,
                                 platform::AtomicWriteBatch& batch) {
  const std::string entry = shell::shortcut_desktop_entry(exe);
  // A folder the environment cannot name is skipped.
  if (places.desktop.programs_menu) {
    if (auto ec = write_file(*places.desktop.programs_menu / shell::kShortcutName, entry, 0644, batch)) return ec;
  }
  if (places.desktop.desktop) {
    const fs::path link = *places.desktop.desktop / shell::kShortcutName;
    if (desktop) {
      // Desktops start only launchers marked executable.
      if (auto ec = write_file(link, entry, 0755, batch)) return ec;
    } else {
      batch.remove(link);
    }
  }
  if (places.desktop.icon_theme) {
    (void)write_file(*places.desktop.icon_theme / shell::kIconFile, shell::icon_svg(), 0644, batch);
  }
  return {};
}

void register_client(const InstallPlaces& places, const fs::path& exe, std::string_view version,
                     std::uint32_t estimated_kib, platform::AtomicWriteBatch& batch) {
  shell::register_url_scheme(places.store, places.desktop, exe, &batch);
  if (places.store == nullptr) return;
  auto entries = shell::uninstall_entries(exe, places.program_folder, estimated_kib);
  for (auto& e : entries) {
    if (e.name == "DisplayVersion") e.value = std::string(version);
  }
  shell::write_entries(*places.store, entries, &batch);
}

bool is_client_running(const fs::path& program_folder) {
  if (!program_folder.is_absolute()) return false;
  return platform::find_process(client_of(program_folder), shell::installed_client_sieve(platform::current_user_id()))
      .has_value();
}

void kill_running_clients(const fs::path& program_folder) {
  if (!program_folder.is_absolute()) return;
  (void)platform::kill_processes(client_of(program_folder), std::chrono::seconds(5),
                                 shell::installed_client_sieve(platform::current_user_id()));
}

std::optional<std::string> read_installed_version(const platform::RegistryStore* store) {
  if (store == nullptr) return std::nullopt;
  const auto value = store->get(shell::kUninstallKey, "DisplayVersion");
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  if (text == nullptr) return std::nullopt;
  std::string version = text->substr(0, text->find('\0'));
  if (!is_valid_utf8(version) || utf16_units(version) > kMaxVersionUnits) return std::nullopt;
  return version;
}

InstalledState installed_state(const std::optional<std::string>& installed) {
  if (!installed) return InstalledState::None;
  const auto order = update::compare_versions(*installed, shell::kClientVersion);
  if (order == std::strong_ordering::less) return InstalledState::Older;
  if (order == std::strong_ordering::greater) return InstalledState::Newer;
  return InstalledState::Same;
}

WelcomeTexts welcome_texts(const std::optional<std::string>& installed) {
  const std::string ours(shell::kClientVersion);
  switch (installed_state(installed)) {
    case InstalledState::None: return {"Instalar la versión " + ours, "Instalar"};
    case InstalledState::Same: return {"Reinstalar la versión " + ours, "Reinstalar"};
    case InstalledState::Older: return {"Actualizar de la " + *installed + " a la " + ours, "Actualizar"};
    case InstalledState::Newer: return {"Ya tienes la versión " + *installed, "Instalar la " + ours};
  }
  return {};
}

int silent_install(std::span<const unsigned char> payload, const InstallPlaces& places) {
  if (const auto installed = read_installed_version(places.store);
      installed_state(installed) == InstalledState::Newer) {
    std::fprintf(stderr, "Vokari: ya está instalada la versión %s, más nueva que la %.*s; no se instala nada.\n",
                 installed->c_str(), static_cast<int>(shell::kClientVersion.size()), shell::kClientVersion.data());
    return 1;
  }
  std::atomic<std::uint32_t> progress{0};
  const auto done = install_client(payload, true, progress, places);
  if (!done) {
    std::fprintf(stderr, "Vokari: %s\n", user_text(done.error()).c_str());
    return 1;
  }
  return 0;
}

InstallPlaces user_places(std::optional<platform::RegistryStore>& store) {
  store = platform::RegistryStore::user();
  return {.program_folder = shell::install_dir(),
          .desktop = shell::DesktopPlaces::user(),
          .store = store ? &*store : nullptr};
}

}  // namespace vokari::installer
