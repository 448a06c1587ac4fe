/*
 * Turns the protected seed on disk into an identity, or makes both on a first start. Only a
 * missing file leads to creation; other read errors are returned, so an existing identity isn't
 * replaced. When two starts race, the first file in place wins and the other start loads it.
 */
#include "src/main/identity_file.h"

#include <algorithm>

#include "platform/store/protect.h"
#include "src/shell/layout.h"

namespace vokari::shell {

namespace {

std::expected<proto::Identity, std::string> from_stored(std::string_view stored) {
  auto seed_bytes = platform::protect_data(stored, false);
  if (!seed_bytes) return std::unexpected(seed_bytes.error().message());
  // Checked before the copy, which has no bound of its own: a 33-byte result would run past the
  // key.
  if (seed_bytes->size() != 32) return std::unexpected(std::string(kIdentityDamaged));
  proto::Key32 seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), reinterpret_cast<char*>(seed.data()));
  std::fill(seed_bytes->begin(), seed_bytes->end(), '\0');
  auto identity = proto::identity_from_seed(seed);
  proto::zeroize_key(seed);
  return identity;
}

}  // namespace

std::expected<proto::Identity, std::string> load_or_create_identity(const std::filesystem::path& data_folder,
                                                                    const platform::BeforeRename& before_rename) {
  if (auto ec = platform::create_private_dir(data_folder)) return std::unexpected(ec.message());
  const auto path = data_folder / kIdentityFile;

  std::string stored;
  // Declared after `stored`, so it is destroyed first and clears the text while that still exists,
  // on every return below.
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{stored};
  stored.reserve(kMaxIdentityFile + 4096);  // read without moving, so the wipe reaches every copy
  const auto read = platform::read_whole_file(path, stored, kMaxIdentityFile);
  if (read == std::errc::file_too_large) return std::unexpected(std::string(kIdentityDamaged));
  if (!read) return from_stored(stored);
  if (read != std::errc::no_such_file_or_directory) return std::unexpected(read.message());

  // First start: a new identity, kept only once its file is complete.
  proto::Identity identity = proto::generate_identity();
  const auto& seed = identity.seed();
  auto blob = platform::protect_data(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), true);
  if (!blob) return std::unexpected(blob.error().message());
  // With replace off, a file created since the read above gives file_exists instead of being
  // overwritten; the identity generated here is then dropped.
  const auto written = platform::write_file_atomically(path, *blob, before_rename, /*replace=*/false);
  std::fill(blob->begin(), blob->end(), '\0');
  if (written == std::errc::file_exists) {
    // Another start created it meanwhile: that one is the identity.
    if (auto again = platform::read_whole_file(path, stored, kMaxIdentityFile)) {
      return std::unexpected(again == std::errc::file_too_large ? std::string(kIdentityDamaged) : again.message());
    }
    return from_stored(stored);
  }
  // An identity that couldn't be saved is not handed out: the next start would find no file and
  // generate a different one.
  if (written) return std::unexpected(written.message());
  return identity;
}

std::string identity_fatal_text(std::string_view cause) {
  return std::string(kIdentityFatal) + ": " + std::string(cause);
}

}  // namespace vokari::shell
