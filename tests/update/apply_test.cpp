// The update applied by a real client copy in a temporary program folder, against a local
// download host; and the download's limit, in this process.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "src/update/self_update.h"
#include "testing/update_host/update_host.h"
#include "tests/support/build_paths.h"
#include "tests/update/test_keys.h"

namespace vokari::update {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// SHA-256 of `bytes` followed by zeros up to `size` bytes in all, in lower-case hex.
std::string sha256_hex(const std::string& bytes, std::size_t size = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  const std::string zeros(1 << 20, '\0');
  for (std::size_t done = bytes.size(); done < size;) {
    const std::size_t n = std::min(zeros.size(), size - done);
    EVP_DigestUpdate(ctx, zeros.data(), n);
    done += n;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return proto::testkit::to_hex(ByteView(digest, length));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs a command and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  (void)::pclose(pipe);
  return out;
}

// A program folder with a copy of the test client as Vokari.exe, and a download host
// whose folder holds the manifest and the new executable.
struct Rig {
  Rig() {
    root = fs::temp_directory_path() / ("vokari-apply-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    program = root / "programa";
    served = root / "servidor";
    fs::create_directories(program);
    fs::create_directories(served);
    client_bytes = read_file(VOKARI_UPDATE_CLIENT);
    write_file(exe(), client_bytes);
    fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(root / "ca.pem", ca.cert_pem());
    host.emplace(ca, served);
  }
  ~Rig() {
    host.reset();
    std::error_code ec;
    fs::permissions(program, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  fs::path exe() const { return program / "Vokari.exe"; }
  fs::path fresh() const { return program / "Vokari.nuevo"; }
  fs::path kept() const { return program / "Vokari.anterior"; }

  // Serves `body` as the new executable under a manifest naming `hash` for it.
  void serve(const std::string& body, const std::string& hash) {
    write_file(served / "Vokari.exe", body);
    write_file(served / "vokari-latest.txt", "0.2.7\n" + hash + "\n" + testing::sign_manifest("0.2.7", hash) + "\n");
  }
  std::string apply(const std::string& extra = "", const std::string& wrapper = "") {
    return run(wrapper + exe().string() + " actualizar " + host->port() + " " + (root / "ca.pem").string() + " " +
               extra + " 2>&1");
  }
  // Waits up to 20 s for `path` to appear.
  bool wait_for(const fs::path& path) {
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
  }
  // The program folder is as it was: the old client in place, nothing swapped.
  void expect_untouched() {
    EXPECT_EQ(read_file(exe()), client_bytes);
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_FALSE(fs::exists(program / "arrancado"));
  }

  static inline int count = 0;
  testkit::TestCa ca;
  fs::path root, program, served;
  std::string client_bytes;
  std::optional<testkit::UpdateHost> host;
};

TEST(Apply, SwapsStartsTheNewCopyAndItsStartRemovesTheOldOne) {
  Rig rig;
  // The new version is the client itself with a few bytes more (still the same program).
  const std::string next = rig.client_bytes + std::string(16, '\0');
  rig.serve(next, sha256_hex(next));
  const std::string out = rig.apply();
  EXPECT_EQ(out, "segundo=0\n");  // a second start while one runs does nothing
  ASSERT_TRUE(rig.wait_for(rig.program / "arrancado")) << out;
  EXPECT_EQ(read_file(rig.program / "arrancado"), "anterior=1\n");  // the old one was kept...
  EXPECT_FALSE(fs::exists(rig.kept()));                             // ...until this start
  EXPECT_TRUE(fs::exists(rig.program / "colgado"));                 // the call was hung up first
  EXPECT_EQ(read_file(rig.exe()), next);
  // Nothing of the old process went along (it held its own executable open).
  EXPECT_EQ(read_file(rig.program / "descriptores").find("Vokari"), std::string::npos)
      << read_file(rig.program / "descriptores");
  EXPECT_FALSE(fs::exists(rig.fresh()));
  const auto perms = fs::status(rig.exe()).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0755));
}

struct FailRow {
  const char* what;
  std::function<void(Rig&)> arrange;
  std::string expected;     // the error line ("" for any error)
  bool fresh_left = false;  // whether Vokari.nuevo may stay behind
  std::string extra = "";   // further arguments of the client
};

TEST(Apply, FailuresLeaveTheProgramAsItWas) {
  const FailRow rows[] = {
      {"tampered body", [](Rig& r) { r.serve(r.client_bytes + "x", sha256_hex(r.client_bytes)); },
       "la descarga no coincide con la versión firmada"},
      {"upper-case hash", [](Rig& r) { r.serve(r.client_bytes, upper(sha256_hex(r.client_bytes))); },
       "la descarga no coincide con la versión firmada"},
      {"connection cut half-way",
       [](Rig& r) {
         r.serve(r.client_bytes, sha256_hex(r.client_bytes));
         r.host->set_answer("/Vokari.exe", testkit::HostAnswer::Truncated);
       },
       "", true},
      {"not found",
       [](Rig& r) {
         r.serve(r.client_bytes, sha256_hex(r.client_bytes));
         r.host->set_answer("/Vokari.exe", testkit::HostAnswer::NotFound);
       },
       "respuesta HTTP 404"},
      {"redirect",
       [](Rig& r) {
         r.serve(r.client_bytes, sha256_hex(r.client_bytes));
         r.host->set_answer("/Vokari.exe", testkit::HostAnswer::Redirect);
       },
       "respuesta HTTP 302"},
      {"second rename fails", [](Rig& r) { r.serve(r.client_bytes + "y", sha256_hex(r.client_bytes + "y")); },
       "no se pudo guardar la nueva versión: falló la lectura o escritura del disco", true, "renombrar-falla"},
      {"another file takes the new file's name before the swap",
       [](Rig& r) { r.serve(r.client_bytes + "v", sha256_hex(r.client_bytes + "v")); },
       "la descarga fue sustituida antes de instalarla", true, "renombrar-cambia"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    row.arrange(rig);
    const std::string out = rig.apply(row.extra);
    const std::string tail = out.substr(out.find("error: ") == std::string::npos ? 0 : out.find("error: "));
    ASSERT_TRUE(tail.starts_with("error: ")) << out;
    EXPECT_NE(tail, "error: \n");
    if (!row.expected.empty()) {
      EXPECT_EQ(tail, "error: " + row.expected + "\n");
    }
    rig.expect_untouched();
    if (!row.fresh_left) {
      EXPECT_FALSE(fs::exists(rig.fresh()));
    }
    EXPECT_FALSE(fs::exists(rig.program / "colgado"));
  }
}

// A program folder that cannot be written: the client runs where its folder is mounted
// read-only (a private mount namespace, so this holds for root as well).
TEST(Apply, ReadOnlyFolder) {
  if (run("unshare -rm true 2>&1; echo $?") != "0\n") GTEST_SKIP() << "no user namespaces here";
  Rig rig;
  rig.serve(rig.client_bytes + "z", sha256_hex(rig.client_bytes + "z"));
  const std::string wrapper =
      "unshare -rm sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
      "exec \"$@\"' " +
      rig.program.string() + " ";
  const std::string out = rig.apply("", wrapper);
  EXPECT_NE(out.find("error: no se pudo guardar la nueva versión: el disco es de solo lectura"), std::string::npos)
      << out;
  rig.expect_untouched();
  EXPECT_FALSE(fs::exists(rig.fresh()));
}

// A link put where the new file goes is not followed: the update writes a file of its own.
TEST(Apply, LinkAtTheNewFileIsNotFollowed) {
  Rig rig;
  const fs::path target = rig.root / "victima";
  write_file(target, "intacto");
  fs::create_symlink(target, rig.fresh());
  rig.serve(rig.client_bytes + "w", sha256_hex(rig.client_bytes + "w"));
  const std::string out = rig.apply();
  EXPECT_NE(out.find("error: "), std::string::npos) << out;
  EXPECT_EQ(read_file(target), "intacto");
  rig.expect_untouched();
}

// A hard link put where the new file goes is replaced by a file of the update's own: the
// file it shares its content with keeps that content, and the update goes through.
TEST(Apply, AHardLinkAtTheNewFileIsReplacedNotWrittenThrough) {
  Rig rig;
  const fs::path victim = rig.root / "victima";
  write_file(victim, "intacto");
  fs::create_hard_link(victim, rig.fresh());
  const std::string next = rig.client_bytes + std::string(8, '\0');
  rig.serve(next, sha256_hex(next));
  const std::string out = rig.apply();
  ASSERT_TRUE(rig.wait_for(rig.program / "arrancado")) << out;
  EXPECT_EQ(read_file(victim), "intacto");
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_EQ(read_file(rig.exe()), next);
}

// A link on the way to the program folder is refused: nothing is downloaded or swapped
// through it.
TEST(Apply, ALinkOnTheWayToTheProgramFolderIsRefused) {
  Rig rig;
  fs::create_directory_symlink(rig.program, rig.root / "enlace");
  const DownloadHost where{.host = "127.0.0.1", .port = rig.host->port(), .extra_ca_pem = {rig.ca.cert_pem()}};
  rig.serve(rig.client_bytes + "u", sha256_hex(rig.client_bytes + "u"));
  const UpdateOffer offer{.version = "0.2.7", .sha256 = sha256_hex(rig.client_bytes + "u")};
  auto got = install_update(offer, where, rig.root / "enlace" / "Vokari.exe", executable_limits());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, UpdateError::Kind::File);
  EXPECT_EQ(got.error().system, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  rig.expect_untouched();
  EXPECT_FALSE(fs::exists(rig.fresh()));
}

// However long the body, no more than 200 MiB are read and written; the hash covers them.
TEST(Download, StopsAtTheLimit) {
  Rig rig;
  const std::string head = "cabecera";
  write_file(rig.served / "Vokari.exe", head);
  rig.host->set_answer("/Vokari.exe", testkit::HostAnswer::Oversize);
  rig.host->set_oversize_bytes(kExecutableMaxBytes + 3 * 1024 * 1024);
  const DownloadHost where{.host = "127.0.0.1", .port = rig.host->port(), .extra_ca_pem = {rig.ca.cert_pem()}};
  auto got = download_executable(where, rig.fresh(), executable_limits());
  ASSERT_TRUE(got.has_value()) << user_text(got.error());
  EXPECT_EQ(fs::file_size(rig.fresh()), kExecutableMaxBytes);
  EXPECT_EQ(got->sha256_hex, sha256_hex(head, kExecutableMaxBytes));
  // Owner-only, and not runnable, until the hash has matched.
  EXPECT_EQ(fs::status(rig.fresh()).permissions() & fs::perms::all, fs::perms(0600));
}

// A trickling executable is given up once a piece takes longer than the limit.
TEST(Download, TrickleIsGivenUp) {
  Rig rig;
  write_file(rig.served / "Vokari.exe", std::string(4096, 'a'));
  rig.host->set_answer("/Vokari.exe", testkit::HostAnswer::Slow);
  rig.host->set_slow_interval(std::chrono::milliseconds(20));
  const DownloadHost where{.host = "127.0.0.1", .port = rig.host->port(), .extra_ca_pem = {rig.ca.cert_pem()}};
  GetLimits limits = executable_limits();
  limits.stall = std::chrono::milliseconds(500);  // 30 s in the product
  const auto began = std::chrono::steady_clock::now();
  auto got = download_executable(where, rig.fresh(), limits);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(user_text(got.error()), "el servidor tardó demasiado en responder");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));  // whole body: 80 s
}

}  // namespace
}  // namespace vokari::update
