// The manifest as the client fetches it from a local download host.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "src/update/self_update.h"
#include "testing/update_host/update_host.h"
#include "tests/update/test_keys.h"

namespace vokari::update {
namespace {

namespace fs = std::filesystem;
using testing::sign_manifest;
using testing::test_public_key;

constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Served {
  Served() : folder(fs::temp_directory_path() / ("vokari-manifest-" + std::to_string(::getpid()))) {
    fs::create_directories(folder);
    host.emplace(ca, folder);
  }
  ~Served() {
    host.reset();
    fs::remove_all(folder);
  }
  void serve(const std::string& body) { std::ofstream(folder / "vokari-latest.txt", std::ios::binary) << body; }
  DownloadHost where() const { return {.host = "127.0.0.1", .port = host->port(), .extra_ca_pem = {ca.cert_pem()}}; }
  CheckResult check(const GetLimits& limits = manifest_limits()) {
    return check_update(where(), test_public_key(), "0.2.6", limits);
  }

  testkit::TestCa ca;
  fs::path folder;
  std::optional<testkit::UpdateHost> host;
};

std::string manifest(std::string_view version, std::string_view hash = kHash, std::string_view eol = "\n") {
  return std::string(version) + std::string(eol) + std::string(hash) + std::string(eol) + sign_manifest(version, hash) +
         std::string(eol);
}

// The manifest padded with a fourth line to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, 'x');
  return text;
}

struct ManifestRow {
  const char* what;
  std::string body;
  std::optional<std::string> offered;  // the offered version
  std::optional<std::string> error;    // the error text; "" for any error
};

TEST(Manifest, Table) {
  Served s;
  const std::string sig = sign_manifest("0.2.7", kHash);
  std::string bad_sig = sig;
  bad_sig[0] = bad_sig[0] == '0' ? '1' : '0';
  const ManifestRow rows[] = {
      {"newer", manifest("0.2.7"), "0.2.7", std::nullopt},
      {"1024 bytes, CRLF", padded(manifest("0.2.7", kHash, "\r\n"), 1024), "0.2.7", std::nullopt},
      {"1025 bytes", padded(manifest("0.2.7", kHash, "\r\n"), 1025), std::nullopt, "manifiesto inválido"},
      {"two lines", "0.2.7\n" + std::string(kHash) + "\n", std::nullopt, "manifiesto inválido"},
      {"no line feed after the signature", "0.2.7\n" + std::string(kHash) + "\n" + sig, "0.2.7", std::nullopt},
      {"bad signature", "0.2.7\n" + std::string(kHash) + "\n" + bad_sig + "\n", std::nullopt, "firma inválida"},
      {"signature of other text", manifest("0.2.8").replace(0, 5, "0.2.9"), std::nullopt, "firma inválida"},
      {"trimmed lines", " \t0.2.7\u00a0\r\n  " + std::string(kHash) + "\n" + sig + "  \n", "0.2.7", std::nullopt},
      {"same version", manifest("0.2.6"), std::nullopt, std::nullopt},
      {"older", manifest("0.2.5"), std::nullopt, std::nullopt},
      {"same with a zero piece", manifest("0.2.6.0"), std::nullopt, std::nullopt},
      {"0.2.6.1", manifest("0.2.6.1"), "0.2.6.1", std::nullopt},
      {"0.10.0", manifest("0.10.0"), "0.10.0", std::nullopt},
      {"0.2.x", manifest("0.2.x"), std::nullopt, std::nullopt},
      {"invalid UTF-8", manifest("0.2.7") + "\xff\xfe\n", std::nullopt, ""},
      {"empty", "", std::nullopt, "manifiesto inválido"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    s.serve(row.body);
    const CheckResult got = s.check();
    if (row.error) {
      ASSERT_FALSE(got.has_value());
      if (!row.error->empty()) {
        EXPECT_EQ(user_text(got.error()), *row.error);
      }
    } else {
      ASSERT_TRUE(got.has_value()) << user_text(got.error());
      ASSERT_EQ(got->has_value(), row.offered.has_value());
      if (row.offered) {
        EXPECT_EQ((*got)->version, *row.offered);
        EXPECT_EQ((*got)->sha256, kHash);
      }
    }
  }
}

// A server that does not answer well gives an error, never an offer.
TEST(Manifest, BadAnswers) {
  Served s;
  s.serve(manifest("0.2.7"));
  const std::string path(kManifestPath);

  s.host->set_answer(path, testkit::HostAnswer::NotFound);
  auto got = s.check();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(user_text(got.error()), "respuesta HTTP 404");

  // A redirect is not followed, not even to the same place.
  s.host->set_answer(path, testkit::HostAnswer::Redirect);
  got = s.check();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(user_text(got.error()), "respuesta HTTP 302");
  EXPECT_EQ(s.host->requests(path), 2u);

  // A large body is not read to its end: one byte over the limit settles it.
  s.host->set_answer(path, testkit::HostAnswer::Oversize);
  s.host->set_oversize_bytes(64 * 1024 * 1024);
  got = s.check();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(user_text(got.error()), "manifiesto inválido");

  // A trickle ends at the overall limit (here shortened from 15 s).
  s.host->set_answer(path, testkit::HostAnswer::Slow);
  s.host->set_slow_interval(std::chrono::milliseconds(100));
  GetLimits limits = manifest_limits();
  limits.total = std::chrono::milliseconds(800);
  const auto began = std::chrono::steady_clock::now();
  got = s.check(limits);
  ASSERT_FALSE(got.has_value());
  // In Spanish, not the HTTP client's "The socket was closed due to a timeout".
  EXPECT_EQ(user_text(got.error()), "el servidor tardó demasiado en responder");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));  // whole body: 30 s

  // A certificate of another authority is refused.
  s.host->set_answer(path, testkit::HostAnswer::Normal);
  testkit::TestCa other("Other CA");
  DownloadHost where = s.where();
  where.extra_ca_pem = {other.cert_pem()};
  got = check_update(where, test_public_key(), "0.2.6");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, UpdateError::Kind::Network);
  EXPECT_EQ(got.error().network.kind, net::NetError::Kind::Tls);
}

// A manifest signed with another key than the one the check is given.
TEST(Manifest, OtherKey) {
  Served s;
  s.serve(manifest("0.2.7"));
  proto::PublicKey other = test_public_key();
  auto made = proto::identity_from_seed(proto::Key32{});
  other = made.public_key();
  const auto got = check_update(s.where(), other, "0.2.6");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(user_text(got.error()), "firma inválida");
}

}  // namespace
}  // namespace vokari::update
