// Received files on disk: the name a peer offered, made free in the downloads folder, the
// chunks written to a temporary file and the whole file moved to its name. Apart from the
// rest of the file transfer, which needs the call engine: the fuzz target of received file
// names and chunks builds this file on its own.
#include <string>
#include <utility>

#include "platform/audio/process_table.h"
#include "platform/store/folders.h"
#include "src/engine/file_transfer.h"
#include "src/proto/names.h"

namespace vokari::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLastNumberedName = 9999;

// The longest name tried: the cleaned name with the longest suffix of a taken name and the
// temporary ending, within the 255 bytes of a name.
static_assert(proto::kMaxFileNameBytes + std::string_view("-4294967295").size() + std::string_view(".parcial").size() <=
              255);

bool is_file_exists(const std::error_code& ec) { return ec == std::errc::file_exists; }

// A name split at its last dot into stem and extension (with its dot); a dot at the very
// start does not count.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The last resort after every numbered name: "<stem>-<process id><ext>".
std::string process_file_name(std::string_view name) {
  const auto [stem, ext] = split_name(name);
  return std::string(stem) + "-" + std::to_string(platform::audio::current_process_id()) + std::string(ext);
}

// Tries `act` on each candidate name that does not exist yet, in order, until it succeeds
// or fails with anything but "exists". The error of the last try when none is left; a
// name that cannot even be checked ends the search with the reason.
template <class Act>
std::error_code on_first_free_name(const platform::HeldFolder& folder, std::string_view name, Act act) {
  std::error_code last = std::make_error_code(std::errc::file_exists);
  for (std::uint32_t n = 1; n <= kLastNumberedName + 1; ++n) {
    const std::string candidate = n <= kLastNumberedName ? numbered_file_name(name, n) : process_file_name(name);
    const std::error_code taken = folder.name_taken(candidate);
    if (is_file_exists(taken)) continue;
    if (taken) return taken;
    last = act(candidate);
    if (!is_file_exists(last)) return last;
  }
  return last;
}

}  // namespace

std::string numbered_file_name(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  const auto [stem, ext] = split_name(name);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

fs::path default_downloads_folder() {
  return platform::user_download_dir().value_or(fs::path(".") / "Downloads") / "Vokari";
}

std::expected<std::unique_ptr<IncomingFile>, std::string> incoming_file_path(const fs::path& folder,
                                                                             std::string_view name,
                                                                             std::uint64_t size) {
  // The user's downloads folder is taken as it is named; our folder inside it is made when
  // missing and never followed when it is a link (a file would land where the link leads).
  fs::path path = folder.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  auto held = platform::HeldFolder::open_way(path.parent_path().empty() ? fs::path(".") : path.parent_path(),
                                             path.filename(), true);
  if (!held) return std::unexpected(held.error().message());
  auto file = std::make_unique<IncomingFile>();
  // The final name is free and so is its temporary name: that one is created here, so a
  // second file of the same name moves on to the next number.
  const std::error_code result = on_first_free_name(*held, name, [&](const std::string& final_name) {
    const std::string temporary = final_name + ".parcial";
    auto created = held->create_new(temporary);
    if (!created) return created.error();
    file->file = std::move(*created);
    file->temporary_name = temporary;
    file->final_name = final_name;
    file->temporary_path = folder / temporary;
    file->final_path = folder / final_name;
    return std::error_code();
  });
  if (result) return std::unexpected(result.message());
  file->folder = std::move(*held);
  file->file_name = std::string(name);
  file->expected_size = size;
  return file;
}

std::expected<void, std::string> write_incoming_chunk(IncomingFile& file, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > file.expected_size - file.bytes_received) return std::unexpected(std::string(kTransferTooMuch));
  if (auto ec = file.file.write_all(bytes)) return std::unexpected(ec.message());
  file.digest.update(proto::ByteView(bytes.data(), bytes.size()));
  file.bytes_received += bytes.size();
  return {};
}

std::expected<fs::path, std::string> finish_incoming_file(IncomingFile& file, const Sha256Digest& expected) {
  const bool whole = file.bytes_received == file.expected_size && file.digest.finish() == expected;
  if (!whole) {
    (void)file.file.close();
    return std::unexpected(std::string(kTransferDamaged));  // the temporary file goes with `file`
  }
  // The mark of a file from outside; a file system without extended attributes goes without.
  (void)file.file.set_attribute(kOriginAttribute, kOriginValue);
  // On the device before it gets its name, so that after a crash the name never shows a
  // file that is not whole; a failed flush fails the file (its temporary file goes).
  if (auto ec = file.file.sync()) return std::unexpected(ec.message());
  if (auto ec = file.file.close()) return std::unexpected(ec.message());
  // The name chosen at the start, or the next free one when something took it meanwhile.
  platform::HeldFolder& folder = *file.folder;
  std::string final_name = file.final_name;
  std::error_code moved = folder.rename_no_replace(file.temporary_name, final_name);
  if (is_file_exists(moved)) {
    moved = on_first_free_name(folder, file.file_name, [&](const std::string& candidate) {
      const std::error_code ec = folder.rename_no_replace(file.temporary_name, candidate);
      if (!ec) final_name = candidate;
      return ec;
    });
  }
  if (moved) {
    file.keep_temporary = true;  // the whole file stays under its temporary name
    return std::unexpected(moved.message());
  }
  file.temporary_name.clear();
  file.temporary_path.clear();
  file.final_name = final_name;
  file.final_path = file.final_path.parent_path() / final_name;
  // The new name on the device too. The file is whole and named either way: a folder that
  // cannot be flushed only leaves the name to the system's own schedule.
  (void)folder.sync();
  return file.final_path;
}

}  // namespace vokari::engine
