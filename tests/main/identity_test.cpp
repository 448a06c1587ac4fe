// The identity file: created once, loaded after, never rewritten; damaged files end the
// start with their cause; the write is atomic and owner-only.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/store/atomic_file.h"
#include "platform/store/protect.h"
#include "src/main/identity_file.h"
#include "src/shell/layout.h"
#include "tests/main/env_fixture.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;
using testkit::TempFolder;

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, with no error, so a comparison with
  // known content is what reveals a failed read.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Permission bits of `p`, with the file type masked off. The mask keeps the setuid, setgid and
// sticky bits, so a comparison with 0700 also fails when one of those is set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(IdentityFile, CreatedOnFirstStartAndLoadedAfter) {
  TempFolder tmp;
  // Neither level exists yet, so the call has to make the whole path, not just the last folder.
  const fs::path folder = tmp.path() / "datos" / "Vokari";
  auto first = load_or_create_identity(folder);
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path file = folder / kIdentityFile;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string stored = read_file(file);

  auto second = load_or_create_identity(folder);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read_file(file), stored);  // never rewritten
  // Only the file itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(IdentityFile, AnExistingFolderIsMadeOwnerOnly) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "Vokari";
  fs::create_directories(folder);
  // Starts at 0744, so the 0700 below can only come from the call tightening a folder it did not
  // make.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(load_or_create_identity(folder).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
}

// A xorshift generator with a fixed start, so a failing run repeats with the same bytes. The start
// must not be zero: shifts and xors would then give only zeros.
std::string pseudo_random(std::size_t n) {
  std::string out;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>(x & 0xff);
  }
  return out;
}

TEST(IdentityFile, DamagedFilesEndTheStartAndStay) {
  // Protects `n` equal bytes, so the 31 and 33 cases differ from a good file in the seed's length
  // alone.
  auto wrapped = [](std::size_t n) { return *platform::protect_data(std::string(n, '\x5a'), true); };
  std::string flipped = wrapped(32);
  // Flips the lowest bit of the eleventh protected byte, not of the seed inside it.
  flipped[10] ^= 1;
  struct Case {
    const char* what;
    std::string content;
    // With nullopt, the case only requires that some non-empty error comes back.
    std::optional<std::string_view> cause;  // the exact cause, when fixed
  };
  const std::vector<Case> cases = {
      {"31-byte seed", wrapped(31), kIdentityDamaged},
      {"33-byte seed", wrapped(33), kIdentityDamaged},
      {"empty file", "", std::nullopt},
      {"random bytes", pseudo_random(48), std::nullopt},
      {"one bit changed", flipped, std::nullopt},
      {"far too long", std::string(kMaxIdentityFile + 1, 'x'), kIdentityDamaged},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no file from an earlier one is found.
    TempFolder tmp;
    const fs::path file = tmp.path() / kIdentityFile;
    write_file(file, c.content);
    auto loaded = load_or_create_identity(tmp.path());
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_FALSE(loaded.error().empty()) << c.what;
    if (c.cause) {
      EXPECT_EQ(loaded.error(), *c.cause) << c.what;
    }
    EXPECT_EQ(read_file(file), c.content) << c.what << ": the file was rewritten";
  }
  EXPECT_EQ(identity_fatal_text(kIdentityDamaged), "no se pudo abrir la identidad: identidad dañada");
}

TEST(IdentityFile, AnUnreadableFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempFolder tmp;
  ASSERT_TRUE(load_or_create_identity(tmp.path()).has_value());
  const fs::path file = tmp.path() / kIdentityFile;
  const std::string stored = read_file(file);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  EXPECT_FALSE(load_or_create_identity(tmp.path()).has_value());
  // Access must come back before the comparison, since an unreadable file would read as empty.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(read_file(file), stored);
}

TEST(IdentityFile, ALinkInItsPlaceIsNotFollowed) {
  TempFolder tmp;
  const fs::path elsewhere = tmp.path() / "otro.bin";
  ASSERT_TRUE(load_or_create_identity(tmp.path() / "a").has_value());
  // The link's target is a copy of a good identity, so the refusal cannot be blamed on damaged
  // content.
  fs::copy_file(tmp.path() / "a" / kIdentityFile, elsewhere);
  fs::create_directories(tmp.path() / "b");
  fs::create_symlink(elsewhere, tmp.path() / "b" / kIdentityFile);
  EXPECT_FALSE(load_or_create_identity(tmp.path() / "b").has_value());
}

// Runs `body` in a child process that dies at the first rename of an atomic write.
template <class F>
void crash_before_rename(F body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // `_exit` runs no destructors, so the child does not delete the temporary folder that the
    // parent goes on to inspect. Status 0 means the hook was reached, and 3 means `body` returned
    // without reaching it.
    body([](const fs::path&) { ::_exit(0); });
    ::_exit(3);  // the write did not reach its rename
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this is checked first. A failed ASSERT
  // leaves only this helper; the calling test carries on.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(IdentityFile, ACrashBeforeTheRenameLeavesNoHalfFile) {
  TempFolder tmp;
  crash_before_rename([&](platform::BeforeRename die) { (void)load_or_create_identity(tmp.path(), die); });
  EXPECT_FALSE(fs::exists(tmp.path() / kIdentityFile));
  // The next start ignores the leftover temporary file and creates the identity.
  auto next = load_or_create_identity(tmp.path());
  ASSERT_TRUE(next.has_value()) << next.error();
  // Loading once more gives the same key only if the recovered start really stored its identity.
  EXPECT_TRUE(load_or_create_identity(tmp.path()).value().public_key() == next->public_key());
}

TEST(AtomicFile, ACrashBeforeTheRenameKeepsTheOldContent) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "valores";
  // The call returns an error code, which is false on success.
  ASSERT_FALSE(platform::write_file_atomically(file, "antes"));
  // The child shares the disk but not memory with the parent, so the file is the only thing to
  // check.
  crash_before_rename([&](platform::BeforeRename die) { (void)platform::write_file_atomically(file, "después", die); });
  EXPECT_EQ(read_file(file), "antes");
  ASSERT_FALSE(platform::write_file_atomically(file, "después"));
  EXPECT_EQ(read_file(file), "después");
  EXPECT_EQ(mode_of(file), 0600u);
  // The empty third argument passes no hook. With `replace` off, an existing file is reported as
  // an error and keeps its content.
  EXPECT_EQ(platform::write_file_atomically(file, "otro", {}, /*replace=*/false), std::errc::file_exists);
  EXPECT_EQ(read_file(file), "después");
}

}  // namespace
}  // namespace vokari::shell
