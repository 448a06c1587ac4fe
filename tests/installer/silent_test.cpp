// The installer run silently as a program, from a table of starting states, in temporary
// homes; the kill cases run in a PID namespace of their own (as root). One test carries
// the real client, and ends with the installed client uninstalling itself.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "installer/install.h"
#include "src/shell/layout.h"
#include "tests/installer/home.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace vokari::installer {
namespace {

namespace fs = std::filesystem;
using testkit::TempHome;
using vokari::testkit::Outcome;
using vokari::testkit::read_text;
using vokari::testkit::write_text;

const fs::path kInstaller = VOKARI_INSTALLER_MARCA;
const fs::path kMarca = VOKARI_MARCA_PROGRAM;

// A display nobody may connect to: a listening socket where X clients of display :n look
// first; a connection attempt shows as a pending connection.
class DisplayTrap {
 public:
  DisplayTrap() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50 && fd_ >= 0; ++attempt) {
      number_ = 5000 + static_cast<int>(random() % 20000);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
      std::memcpy(address.sun_path + 1, name.data(), name.size());  // the abstract name
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0) {
        ok_ = true;
        break;
      }
    }
  }
  ~DisplayTrap() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string name() const { return ":" + std::to_string(number_); }
  bool touched() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int number_ = 0;
  bool ok_ = false;
};

void make_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

std::map<std::string, platform::RegistryValue> expected_uninstall_values(const TempHome& h, std::uint64_t size) {
  std::map<std::string, platform::RegistryValue> values;
  for (const auto& e : shell::uninstall_entries(h.exe, h.program, estimated_size_kib(size))) values[e.name] = e.value;
  return values;
}

// What every successful installation leaves.
void expect_installed(const TempHome& h, const fs::path& payload) {
  const std::string bytes = read_text(payload);
  EXPECT_EQ(read_text(h.exe), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(h.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(h.program / "Vokari.nuevo"));
  EXPECT_FALSE(fs::exists(h.program / "Vokari.anterior"));
  EXPECT_EQ(read_text(h.menu / shell::kShortcutName), shell::shortcut_desktop_entry(h.exe));
  EXPECT_EQ(read_text(h.desktop / shell::kShortcutName), shell::shortcut_desktop_entry(h.exe));
  EXPECT_TRUE(fs::exists(h.icon));
  EXPECT_EQ(h.store.values(shell::kUninstallKey), expected_uninstall_values(h, bytes.size()));
  std::map<std::string, platform::RegistryValue> scheme;
  for (const auto& e : shell::url_scheme_entries(h.exe)) {
    if (e.key == shell::kUrlSchemeKey) scheme[e.name] = e.value;
  }
  EXPECT_EQ(h.store.values(shell::kUrlSchemeKey), scheme);
  EXPECT_EQ(h.store.get(shell::kUrlCommandKey, ""), platform::RegistryValue(shell::url_command(h.exe)));
  EXPECT_EQ(read_text(h.menu / shell::kUrlHandlerName), shell::url_handler_desktop_entry(h.exe));
  EXPECT_NE(read_text(h.config / "mimeapps.list").find("x-scheme-handler/vokari=vokari-enlace.desktop;"),
            std::string::npos);
}

enum class Start : std::uint8_t { Clean, Previous, Same, Leftover, Running, OtherUserRunning, ReadOnly, Newer };

TEST(SilentInstall, EachStartingStateEndsAsItShouldWithoutADisplay) {
  if (std::getenv("VOKARI_IN_PID_NAMESPACE") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace, a read-only mount and a second user need root";
    vokari::testkit::ScopedEnv env;
    env.set("VOKARI_IN_PID_NAMESPACE", "1");
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const Outcome o = vokari::testkit::run(
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", fs::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    EXPECT_TRUE(o.exited_with(0)) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out << o.err;
    return;
  }

  struct Case {
    Start start;
    const char* name;
    int exit_code;
  };
  const Case cases[] = {
      {Start::Clean, "clean", 0},
      {Start::Previous, "previous version", 0},
      {Start::Same, "same version", 0},
      {Start::Leftover, "Vokari.anterior present", 0},
      {Start::Running, "client running", 0},
      {Start::OtherUserRunning, "client of another user running", 0},
      {Start::ReadOnly, "read-only folder", 1},
      {Start::Newer, "newer version installed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    h.env.set("DISPLAY", std::nullopt);
    h.env.set("WAYLAND_DISPLAY", std::nullopt);
    // The stand-ins stay until ended, and say when they started.
    const fs::path marks = h.tmp.path() / "marcas";
    h.env.set("VOKARI_MARCA", marks.string());
    h.env.set("VOKARI_ESPERA", "1");
    for (fs::path p = h.program; p != h.tmp.path().parent_path(); p = p.parent_path()) {
      fs::create_directories(p);
      ::chmod(p.c_str(), 0755);
    }
    std::optional<pid_t> client;
    bool mounted = false;
    switch (c.start) {
      case Start::Clean: break;
      case Start::Previous:
      case Start::Same:
      case Start::Newer:
        write_text(h.exe, "antiguo");
        write_entries(h.store, shell::uninstall_entries(h.exe, h.program));
        ASSERT_FALSE(h.store.set(shell::kUninstallKey, "DisplayVersion",
                                 std::string(c.start == Start::Previous ? "0.2.5"
                                             : c.start == Start::Same   ? "0.2.6"
                                                                        : "0.2.7")));
        break;
      case Start::Leftover:
        write_text(h.exe, "antiguo");
        write_text(h.program / "Vokari.anterior", "anterior");
        write_text(h.program / "Vokari.nuevo", "a medias");
        break;
      case Start::Running:
      case Start::OtherUserRunning:
        make_executable(kMarca, h.exe);
        client = vokari::testkit::spawn(
            {h.exe.string()}, c.start == Start::OtherUserRunning ? std::optional<uid_t>(65534) : std::nullopt);
        vokari::testkit::wait_exec(*client, "Vokari.exe");
        // The stand-in says it started only after the exec: ended before that, it would
        // never say so.
        if (c.start == Start::Running) {
          ASSERT_TRUE(vokari::testkit::eventually([&] { return read_text(marks).find('\n') != std::string::npos; }))
              << "the client running before the installation never said it started";
        }
        break;
      case Start::ReadOnly:
        write_text(h.exe, "antiguo");
        ASSERT_EQ(::mount(h.program.c_str(), h.program.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, h.program.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        mounted = true;
        break;
    }

    // The installer's display: one that records any connection.
    DisplayTrap trap;
    ASSERT_TRUE(trap.ok());
    h.env.set("DISPLAY", trap.name());
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = vokari::testkit::run({kInstaller.string(), "--silencioso"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(o.exited_with(c.exit_code)) << o.status << " " << o.err;
    EXPECT_FALSE(trap.touched());
    if (mounted) ::umount2(h.program.c_str(), MNT_DETACH);

    switch (c.start) {
      case Start::ReadOnly:
        EXPECT_NE(o.err.find("No se pudo escribir: "), std::string::npos) << o.err;
        EXPECT_EQ(read_text(h.exe), "antiguo");
        EXPECT_FALSE(h.store.key_exists(shell::kUninstallKey));
        break;
      case Start::Newer:
        EXPECT_NE(o.err.find("0.2.7"), std::string::npos) << o.err;
        EXPECT_EQ(read_text(h.exe), "antiguo");
        EXPECT_EQ(h.store.get(shell::kUninstallKey, "DisplayVersion"), platform::RegistryValue(std::string("0.2.7")));
        break;
      default: expect_installed(h, kMarca); EXPECT_TRUE(o.err.empty()) << o.err;
    }
    if (client) {
      if (c.start == Start::Running) {
        const auto ended = vokari::testkit::wait_end(*client);
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;
      } else {
        EXPECT_TRUE(vokari::testkit::still_running(*client));
        ::kill(*client, SIGKILL);
        (void)vokari::testkit::wait_end(*client);
      }
    }
    // Nothing of the installation was run by it.
    EXPECT_EQ(std::ranges::count(read_text(marks), '\n'), c.start == Start::Running ? 1 : 0);
  }
}

// The silent installation loads none of the window's libraries (the display, drawing,
// fonts, images), nor the logging and formatting ones: the dynamic loader's own list of
// what it opened is read.
TEST(SilentInstall, LoadsNoneOfTheWindowsLibraries) {
  TempHome h;
  h.env.set("DISPLAY", std::nullopt);
  h.env.set("LD_DEBUG", "files");
  const Outcome o = vokari::testkit::run({kInstaller.string(), "--silencioso"});
  h.env.set("LD_DEBUG", std::nullopt);
  ASSERT_TRUE(o.exited_with(0)) << o.status << " " << o.err;
  expect_installed(h, kMarca);
  std::vector<std::string> loaded;
  for (std::size_t at = o.err.find("file="); at != std::string::npos; at = o.err.find("file=", at + 1)) {
    const std::size_t end = o.err.find_first_of(" \t\n[", at + 5);
    loaded.push_back(o.err.substr(at + 5, end - at - 5));
  }
  // The loader's list was read: the C library is on it.
  ASSERT_TRUE(std::ranges::any_of(loaded, [](const std::string& f) { return f.starts_with("libc.so"); })) << o.err;
  for (const char* window_library : {"libglfw", "libGL", "libOpenGL", "libEGL", "libX11", "libxcb", "libpng", "libstb",
                                     "libfreetype", "libfontconfig", "libspdlog", "libfmt"}) {
    for (const auto& f : loaded) EXPECT_FALSE(f.starts_with(window_library)) << f;
  }
}

// Whether the first page of `carried` lies at a page boundary of `installer`'s file. The
// installer copies its payload file to file; a payload off a page boundary makes every page
// of the new file be written in two parts, which on a disk file system costs the copy about
// a third more.
bool carried_on_a_page(const fs::path& installer, const fs::path& carried) {
  constexpr std::size_t kPage = 4096;
  std::ifstream head(carried, std::ios::binary);
  std::string first(kPage, '\0');
  head.read(first.data(), static_cast<std::streamsize>(kPage));
  first.resize(static_cast<std::size_t>(head.gcount()));
  if (first.empty()) return false;
  std::ifstream in(installer, std::ios::binary);
  // Whole pages at a time: every page that starts in a chunk ends in it.
  std::string chunk(256 * kPage, '\0');
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    for (std::size_t at = 0; at + first.size() <= got; at += kPage) {
      if (chunk.compare(at, first.size(), first) == 0) return true;
    }
  }
  return false;
}

TEST(SilentInstall, TheCarriedClientStartsOnAPageOfTheInstallersFile) {
  EXPECT_TRUE(carried_on_a_page(kInstaller, kMarca));
#ifdef VOKARI_INSTALLER
  EXPECT_TRUE(carried_on_a_page(VOKARI_INSTALLER, VOKARI_CLIENT));
#endif
}

#ifdef VOKARI_INSTALLER
// The installer with the real client, and the installed client's silent uninstall: only the
// data folder is left.
TEST(SilentInstall, TheRealClientInstallsByteForByteAndUninstallsItselfLeavingTheDataFolder) {
  TempHome h;
  h.env.set("DISPLAY", std::nullopt);
  write_text(h.data / "identidad.bin", "semilla");
  write_text(h.config / "mimeapps.list", "[Default Applications]\ntext/html=navegador.desktop\n");
  const Outcome o = vokari::testkit::run({VOKARI_INSTALLER, "--silencioso"});
  ASSERT_TRUE(o.exited_with(0)) << o.err;
  expect_installed(h, VOKARI_CLIENT);

  const Outcome u = vokari::testkit::run({h.exe.string(), "--desinstalar", "--silencioso"});
  EXPECT_TRUE(u.exited_with(0)) << u.status << " " << u.err;
  std::vector<fs::path> left, folders;
  for (const auto& e : fs::recursive_directory_iterator(h.home)) {
    if (e.is_regular_file()) left.push_back(e.path());
    if (e.is_directory()) folders.push_back(e.path());
  }
  std::ranges::sort(left);
  std::ranges::sort(folders);
  EXPECT_EQ(left, (std::vector<fs::path>{h.config / "mimeapps.list", h.data / "identidad.bin"}))
      << ::testing::PrintToString(left);
  // No folder the installation made stays empty (the registry store, Programs, the menu
  // and icon folders); the desktop folder is the user's.
  EXPECT_EQ(folders, (std::vector<fs::path>{h.config, h.home / ".local", h.local, h.data, h.desktop}))
      << ::testing::PrintToString(folders);
  EXPECT_EQ(read_text(h.config / "mimeapps.list"), "[Default Applications]\ntext/html=navegador.desktop\n");
  EXPECT_EQ(read_text(h.data / "identidad.bin"), "semilla");
  EXPECT_FALSE(fs::exists(h.program));
  EXPECT_FALSE(h.store.key_exists(shell::kUninstallKey));
  EXPECT_FALSE(h.store.key_exists(shell::kUrlSchemeKey));
}
#endif

}  // namespace
}  // namespace vokari::installer
