// The installation in this process: the progress formula, the replacement's retries, the
// shortcuts, what is read back from the store, and the folders that are refused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "installer/install.h"
#include "installer/window_program.h"
#include "platform/process/program_image.h"
#include "src/shell/layout.h"
#include "tests/installer/home.h"
#include "tests/support/child_process.h"

namespace vokari::installer {
namespace {

namespace fs = std::filesystem;
using testkit::TempHome;
using vokari::testkit::read_text;
using vokari::testkit::write_text;

// The client executable's size the installation figures are stated for.
constexpr std::uint64_t kStatedSize = 32'029'184;

std::vector<unsigned char> payload_of(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + 7) % 251);
  return bytes;
}

// Bytes linked into this test program, as the installer's payload is into the installer,
// unlike at every offset.
constexpr std::size_t kLinkedSize = 200'003;
constexpr auto kLinked = [] {
  std::array<unsigned char, kLinkedSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 131 + i / 251) % 253);
  return bytes;
}();

TEST(ProgramBytes, LinkedBytesAreCopiedFromTheProgramFileAndOthersAreNotFound) {
  const std::span<const unsigned char> linked(kLinked);
  auto from = platform::ProgramBytes::find(linked);
  ASSERT_TRUE(from.has_value()) << "the linked bytes were not found in the program's file";
  EXPECT_EQ(from->size(), kLinkedSize);

  // Copied in uneven pieces, as an installation copies: the same bytes in the same order.
  TempHome h;
  fs::create_directories(h.program);
  auto folder = platform::HeldFolder::open(h.program);
  ASSERT_TRUE(folder.has_value());
  {
    auto file = folder->create("copia", 0600);
    ASSERT_TRUE(file.has_value());
    for (std::uint64_t at = 0, piece = 4097; at < kLinkedSize; at += piece, piece *= 3) {
      ASSERT_FALSE(file->copy(*from, at, std::min<std::uint64_t>(piece, kLinkedSize - at))) << at;
    }
    // Nothing past the end of the bytes.
    EXPECT_EQ(file->copy(*from, kLinkedSize - 10, 11), std::errc::invalid_argument);
    EXPECT_EQ(file->copy(*from, kLinkedSize + 1, 0), std::errc::invalid_argument);
  }
  const std::string copied = read_text(h.program / "copia");
  EXPECT_TRUE(copied == std::string(linked.begin(), linked.end())) << copied.size() << " bytes";

  // Bytes on the heap, in a library or none at all are not the program's.
  const auto heap = payload_of(4096);
  EXPECT_FALSE(platform::ProgramBytes::find(heap).has_value());
  const char* libc_text = gnu_get_libc_version();
  EXPECT_FALSE(platform::ProgramBytes::find({reinterpret_cast<const unsigned char*>(libc_text), 3}).has_value());
  EXPECT_FALSE(platform::ProgramBytes::find({}).has_value());
}

// The window's program takes the client's bytes from the installer by a descriptor of the
// installer's file and their place in it: any place, page-aligned or not, gives exactly
// those bytes; a place past the file's end, a malformed argument or none gives nothing.
TEST(HandedPayload, TheBytesAtTheHandedPlaceAreReadAndAnythingElseIsRefused) {
  const std::span<const unsigned char> linked(kLinked);
  const auto file_size = fs::file_size("/proc/self/exe");
  auto argument = [](const platform::HandedBytes& h) {
    return std::to_string(h.fd) + ":" + std::to_string(h.offset) + ":" + std::to_string(h.size);
  };
  auto args = [](std::string value) {
    return std::vector<std::string>{"instalador", std::string(kHandedPayloadArgument), std::move(value)};
  };

  // The linked bytes as the installer hands them (their offset is not on a page's start).
  auto handed = platform::hand_program_bytes(linked);
  ASSERT_TRUE(handed.has_value());
  EXPECT_NE(handed->offset % 4096, 0u);
  auto taken = handed_payload(args(argument(*handed)));
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(std::ranges::equal(*taken, linked));
  // The descriptor was closed once mapped.
  EXPECT_EQ(::fcntl(handed->fd, F_GETFD), -1);

  // Bytes in a memory file, where the program's file does not hold them.
  const auto heap = payload_of(70'001);
  auto in_memory = platform::hand_in_memory_file(heap, "prueba");
  ASSERT_TRUE(in_memory.has_value());
  taken = handed_payload({"instalador", "--otro", std::string(kHandedPayloadArgument), argument(*in_memory)});
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(std::ranges::equal(*taken, heap));

  struct Bad {
    const char* name;
    std::vector<std::string> args;
  };
  auto fresh = [&](std::uint64_t offset, std::uint64_t size) {
    auto h = platform::hand_program_bytes(linked);
    return h ? std::to_string(h->fd) + ":" + std::to_string(offset) + ":" + std::to_string(size) : std::string();
  };
  const Bad bad[] = {
      {"past the file's end", args(fresh(file_size - 10, 11))},
      {"an offset past the end", args(fresh(file_size + 1, 0))},
      {"a size that wraps", args(fresh(10, ~std::uint64_t{0} - 5))},
      {"no size", args("3:0")},
      {"text after the size", args("3:0:10x")},
      {"a negative descriptor", args("-1:0:10")},
      {"a closed descriptor", args("987:0:10")},
      {"no value", {"instalador", std::string(kHandedPayloadArgument)}},
      {"no argument", {"instalador"}},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(handed_payload(b.args).has_value()) << b.name;
  }
}

TEST(InstallProgress, TheStatedSizeClimbsIn31StepsFrom29To900) {
  EXPECT_EQ(piece_count(kStatedSize), 31u);
  EXPECT_EQ(estimated_size_kib(kStatedSize), 31278u);
  EXPECT_EQ(progress_after_piece(0, kStatedSize), 29u);
  // From the fifth piece on, (…) × 900 no longer fits 32 bits.
  EXPECT_EQ(progress_after_piece(4 * kPieceBytes, kStatedSize), 147u);
  EXPECT_EQ(progress_after_piece(30 * kPieceBytes, kStatedSize), 900u);
  std::uint32_t last = 0;
  for (std::uint64_t off = 0; off < kStatedSize; off += kPieceBytes) {
    const auto p = progress_after_piece(off, kStatedSize);
    EXPECT_GT(p, last) << off;
    last = p;
  }
  EXPECT_EQ(progress_after_piece(0, 1000), 900u);  // one piece
  EXPECT_EQ(progress_after_piece(0, 0), 900u);
}

// Every progress value the installation stores, in order, seen through the rename seam
// (which runs between the last piece and the swap) and at the end.
TEST(InstallProgress, ARealSizedPayloadClimbsTo900ThenTo950And1000) {
  TempHome h;
  const auto payload = payload_of(5 * kPieceBytes + 12345);
  std::atomic<std::uint32_t> progress{0};
  std::uint32_t at_rename = 0;
  InstallSeams seams;
  seams.rename = [&](platform::HeldFolder& folder, const std::string& from, const std::string& to) {
    at_rename = progress.load();
    return folder.rename(from, to);
  };
  ASSERT_TRUE(install_client(payload, true, progress, h.places(), seams).has_value());
  EXPECT_EQ(at_rename, 900u);
  EXPECT_EQ(progress.load(), 1000u);
  std::uint32_t last = 0;
  for (std::uint64_t off = 0; off < payload.size(); off += kPieceBytes) {
    const auto p = progress_after_piece(off, payload.size());
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_EQ(last, 900u);
}

TEST(InstallReplace, TheRenameIsTriedThirtyTimesThenTheOldExecutableStaysAndTheNewGoes) {
  struct Case {
    int failures;
    bool ok;
  };
  for (const Case c : {Case{29, true}, Case{30, false}}) {
    SCOPED_TRACE(c.failures);
    TempHome h;
    write_text(h.exe, "antiguo");
    const auto payload = payload_of(3 * kPieceBytes);
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    InstallSeams seams;
    seams.rename = [&](platform::HeldFolder& folder, const std::string& from, const std::string& to) {
      if (++attempts <= c.failures) return std::make_error_code(std::errc::text_file_busy);
      return folder.rename(from, to);
    };
    seams.pause = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
    std::atomic<std::uint32_t> progress{0};
    const auto result = install_client(payload, true, progress, h.places(), seams);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(attempts, c.ok ? c.failures + 1 : 30);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(attempts - 1),
                                                             std::chrono::milliseconds(200)));
    EXPECT_FALSE(fs::exists(h.program / "Vokari.nuevo"));
    if (c.ok) {
      EXPECT_EQ(read_text(h.exe).size(), payload.size());
    } else {
      EXPECT_EQ(user_text(result.error()), "No se pudo reemplazar Vokari: el archivo está en uso");
      EXPECT_EQ(read_text(h.exe), "antiguo");
      EXPECT_EQ(progress.load(), 900u);
      EXPECT_FALSE(h.store.key_exists(shell::kUninstallKey));  // nothing registered
    }
  }
}

// A client of the installation still running is ended while the executable is written,
// and has gone before the new executable takes the old one's name.
TEST(InstallReplace, ARunningClientHasGoneBeforeTheSwap) {
  TempHome h;
  fs::create_directories(h.program);
  fs::copy_file("/bin/sleep", h.exe);
  const pid_t client = vokari::testkit::spawn({h.exe.string(), "60"});
  vokari::testkit::wait_exec(client, h.exe.filename().string());
  ASSERT_TRUE(vokari::testkit::still_running(client));
  bool running_at_swap = true;
  InstallSeams seams;
  seams.rename = [&](platform::HeldFolder& folder, const std::string& from, const std::string& to) {
    running_at_swap = vokari::testkit::still_running(client);
    return folder.rename(from, to);
  };
  std::atomic<std::uint32_t> progress{0};
  const auto payload = payload_of(100);
  const bool installed = install_client(payload, true, progress, h.places(), seams).has_value();
  if (running_at_swap) {  // else reaped by still_running already
    ::kill(client, SIGKILL);
    (void)vokari::testkit::wait_end(client);
  }
  ASSERT_TRUE(installed);
  EXPECT_FALSE(running_at_swap);
  EXPECT_EQ(read_text(h.exe), std::string(payload.begin(), payload.end()));
}

TEST(InstallShortcuts, AnUntickedDesktopBoxRemovesTheDesktopShortcutOfAnEarlierInstall) {
  TempHome h;
  const auto payload = payload_of(100);
  std::atomic<std::uint32_t> progress{0};
  ASSERT_TRUE(install_client(payload, true, progress, h.places()).has_value());
  ASSERT_TRUE(fs::exists(h.desktop / shell::kShortcutName));
  ASSERT_TRUE(install_client(payload, false, progress, h.places()).has_value());
  EXPECT_FALSE(fs::exists(h.desktop / shell::kShortcutName));
  EXPECT_TRUE(fs::exists(h.menu / shell::kShortcutName));
  EXPECT_EQ(read_text(h.menu / shell::kShortcutName), shell::shortcut_desktop_entry(h.exe));
  EXPECT_TRUE(fs::exists(h.icon));
}

TEST(InstallFolders, ARelativeOrSymlinkedProgramFolderOrNewFileIsRefusedAndNothingIsWrittenThrough) {
  const auto payload = payload_of(100);
  std::atomic<std::uint32_t> progress{0};
  {
    SCOPED_TRACE("relative");
    TempHome h;
    InstallPlaces places = h.places();
    places.program_folder = "Programs/Vokari";
    const auto result = install_client(payload, true, progress, places);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(user_text(result.error()), "No se pudo crear la carpeta: la ruta no es absoluta (Programs/Vokari)");
    EXPECT_FALSE(fs::exists(fs::current_path() / "Programs"));
  }
  {
    SCOPED_TRACE("folder is a link");
    TempHome h;
    const fs::path elsewhere = h.tmp.path() / "otro";
    fs::create_directories(elsewhere);
    fs::create_directories(h.program.parent_path());
    fs::create_directory_symlink(elsewhere, h.program);
    const auto result = install_client(payload, true, progress, h.places());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(user_text(result.error()).starts_with("No se pudo crear la carpeta: ")) << user_text(result.error());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(h.store.key_exists(shell::kUninstallKey));
  }
  {
    SCOPED_TRACE("a file where a folder of the path goes");
    TempHome h;
    fs::create_directories(h.program.parent_path().parent_path());
    write_text(h.program.parent_path(), "no es una carpeta");
    const auto result = install_client(payload, true, progress, h.places());
    ASSERT_FALSE(result.has_value());
    // In Spanish: not the system's "Not a directory".
    EXPECT_EQ(user_text(result.error()), "No se pudo crear la carpeta: una parte de la ruta no es una carpeta");
  }
  {
    SCOPED_TRACE("Vokari.nuevo is a link");
    TempHome h;
    const fs::path target = h.tmp.path() / "victima";
    write_text(target, "intacto");
    fs::create_directories(h.program);
    fs::create_symlink(target, h.program / "Vokari.nuevo");
    const auto result = install_client(payload, true, progress, h.places());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(user_text(result.error()).starts_with("No se pudo escribir: ")) << user_text(result.error());
    EXPECT_EQ(read_text(target), "intacto");
  }
}

// A hard link at Vokari.nuevo shares its content with another file: the installation
// replaces the name with a file of its own and leaves that content alone.
TEST(InstallFolders, AHardLinkedNewFileIsReplacedNotWrittenThrough) {
  TempHome h;
  const fs::path victim = h.tmp.path() / "victima";
  write_text(victim, "intacto");
  fs::create_directories(h.program);
  fs::create_hard_link(victim, h.program / "Vokari.nuevo");
  const auto payload = payload_of(100);
  std::atomic<std::uint32_t> progress{0};
  ASSERT_TRUE(install_client(payload, true, progress, h.places()).has_value());
  EXPECT_EQ(read_text(victim), "intacto");
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_EQ(read_text(h.exe), std::string(payload.begin(), payload.end()));
  EXPECT_EQ(fs::status(h.exe).permissions() & fs::perms::all, fs::perms(0755));
}

TEST(InstalledVersion, TheStoredTextIsReadBackOnlyWhenItIsShortValidText) {
  struct Case {
    std::string stored;
    std::optional<std::string> read;
  };
  const std::string sixty_four(64, '9');
  const std::string four_byte = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const Case cases[] = {
      {"0.2.5", "0.2.5"},
      {sixty_four, sixty_four},
      {sixty_four + "9", std::nullopt},
      {std::string(31, '1') + four_byte, std::string(31, '1') + four_byte},  // 33 units
      {std::string(63, '1') + four_byte, std::nullopt},                      // 65 units
      {std::string("0.2.7\0basura", 12), "0.2.7"},
      {"0.2.\xFF", std::nullopt},
      {"0.2.\xC0\xAE", std::nullopt},  // an overlong "."
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempHome h;
    ASSERT_FALSE(h.store.set(shell::kUninstallKey, "DisplayVersion", c.stored));
    EXPECT_EQ(read_installed_version(&h.store), c.read);
  }
  TempHome h;
  EXPECT_EQ(read_installed_version(&h.store), std::nullopt);
  ASSERT_FALSE(h.store.set(shell::kUninstallKey, "DisplayVersion", std::uint32_t{7}));
  EXPECT_EQ(read_installed_version(&h.store), std::nullopt);
}

TEST(WelcomeTexts, TheTitleAndButtonFollowTheVersionOrderNotOnlyEquality) {
  for (const auto& c : testkit::kWelcomeCases) {
    const WelcomeTexts t = welcome_texts(c.installed);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.button, c.button);
  }
}

}  // namespace
}  // namespace vokari::installer
