#include "tests/support/media_server_process.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/wait_limit.h"

namespace vokari::testkit {
namespace {

// A new file of the owner only (mode 0600): the key and the token secret are secrets.
bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

}  // namespace

std::string random_hex(std::size_t chars) {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s.push_back(hex[rd() & 15]);
  return s;
}

namespace {

// A failure of the server's start: the calling test fails with it, when there is one (a
// program such as the call demo reads `failure()` instead).
void report(const std::string& failure) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) ADD_FAILURE() << failure;
}

// The last line of `text` that is not empty.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

MediaServerProcess::MediaServerProcess(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses) {
  const char* bin = std::getenv("VOKARI_MEDIA_SERVER");
  if (bin == nullptr || !std::filesystem::exists(bin)) {
    failure_ = "the test media server is not built (VOKARI_MEDIA_SERVER names no file)";
    report(failure_);
    return;
  }
  // The server's certificate, key and token secret, in a folder of the owner only.
  std::string folder = (std::filesystem::temp_directory_path() / "vokari-media-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    failure_ = "no temporary folder for the test media server: " + folder;
    report(failure_);
    return;
  }
  dir_ = folder;
  auto leaf = ca_.issue_server(dns_names, ip_addresses);
  secret_ = random_hex(64);
  if (!write_file(dir_ + "/cert.pem", leaf.cert_pem) || !write_file(dir_ + "/key.pem", leaf.key_pem) ||
      !write_file(dir_ + "/secret", secret_)) {
    failure_ = "the test media server's files could not be written in " + dir_;
    report(failure_);
    return;
  }

  if (!launch("127.0.0.1:0", "127.0.0.1:0")) report(failure_);
}

bool MediaServerProcess::launch(const std::string& listen, const std::string& control) {
  const char* bin = std::getenv("VOKARI_MEDIA_SERVER");
  if (bin == nullptr) return false;
  // Close-on-exec, so no other child started meanwhile holds the pipes open.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  // Everything the child needs is made before the fork: other threads may hold the
  // allocator's lock at that moment, so the child only makes async-signal-safe calls.
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem", secret = dir_ + "/secret";
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The server goes with this process, even when a test crashes or is killed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execl(bin, bin, "-listen", listen.c_str(), "-control", control.c_str(), "-secret-file", secret.c_str(), "-cert",
          cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The first line: "READY signal=127.0.0.1:PORT control=127.0.0.1:PORT". What the server
  // says on its standard error meanwhile is kept, to name why it did not start.
  std::string line, said;
  bool out_open = true, err_open = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && (out_open || err_open) && std::chrono::steady_clock::now() < end) {
    pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    char buf[256];
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? line : said).append(buf, static_cast<std::size_t>(n));
    }
    // A server that has closed its output has ended: what it said is complete.
    if (!out_open && line.find('\n') == std::string::npos) break;
  }
  close(out[0]);
  // What it said goes on to our standard error, as the rest of its log does while it runs.
  if (!said.empty()) [[maybe_unused]]
    auto n = write(STDERR_FILENO, said.data(), said.size());
  if (relay_.joinable()) relay_.join();
  relay_ = std::jthread([fd = err[0]] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      [[maybe_unused]] auto written = write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
    }
    close(fd);
  });
  auto port_after = [&](const std::string& key) {
    auto at = line.find(key);
    if (at == std::string::npos) return 0;
    auto colon = line.find(':', at);
    return std::atoi(line.c_str() + colon + 1);
  };
  signal_port_ = port_after("signal=");
  control_port_ = port_after("control=");
  if (signal_port_ != 0 && control_port_ != 0) {
    failure_.clear();
    return true;
  }
  const std::string reason = last_line(said);
  failure_ = "the test media server did not start: " +
             (reason.empty() ? std::string(out_open ? "it did not say it was ready within 30 s" : "it ended") : reason);
  return false;
}

void MediaServerProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (relay_.joinable()) relay_.join();  // its standard error has ended with it
}

bool MediaServerProcess::start_again() {
  const std::string listen = "127.0.0.1:" + std::to_string(signal_port_);
  const std::string control = "127.0.0.1:" + std::to_string(control_port_);
  // The ports were just given up; a moment may pass before they can be taken again.
  for (int i = 0; i < 50; ++i) {
    if (launch(listen, control)) return true;
    kill_now();
    usleep(100'000);
  }
  return false;
}

void MediaServerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20'000);
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (relay_.joinable()) relay_.join();
}

void MediaServerProcess::restart() {
  stop();
  if (!start_again()) report("the media server did not come back on its ports: " + failure_);
}

MediaServerProcess::~MediaServerProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

nlohmann::json MediaServerProcess::http(const std::string& method, const std::string& target, const std::string& body) {
  namespace asio = boost::asio;
  // The control server answers in milliseconds; one that took the request and never
  // answers stops the program (see wait_limit.h).
  const WaitLimit limit("the media server's control answer to " + method + " " + target, std::chrono::seconds(60));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(control_port_)});
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  asio::write(s, asio::buffer(req));
  std::string resp;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(resp), ec);  // to the end of the stream
  const int status = resp.size() > 12 ? std::atoi(resp.c_str() + 9) : 0;
  auto body_at = resp.find("\r\n\r\n");
  std::string payload = body_at == std::string::npos ? "" : resp.substr(body_at + 4);
  if (resp.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;  // de-chunk
    std::size_t pos = 0;
    for (;;) {
      auto eol = payload.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t len = std::stoul(payload.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      joined += payload.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    payload = joined;
  }
  if (status != 200) return nlohmann::json{{"status", status}};
  return nlohmann::json::parse(payload, nullptr, false);
}

nlohmann::json MediaServerProcess::post(const std::string& path, const nlohmann::json& body) {
  return http("POST", path, body.dump());
}

nlohmann::json MediaServerProcess::get(const std::string& path_and_query) { return http("GET", path_and_query, ""); }

std::string MediaServerProcess::mint(const std::string& room, const std::string& identity, const std::string& name) {
  return post("/mint", {{"room", room}, {"identity", identity}, {"name", name}}).value("token", "");
}

nlohmann::json MediaServerProcess::records(const std::string& identity) {
  auto r = get("/records?identity=" + identity);
  return r.contains("records") && r["records"].is_array() ? r["records"] : nlohmann::json::array();
}

std::vector<std::string> MediaServerProcess::requests(const std::string& identity, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& r : records(identity))
    if (r.value("kind", "") == kind) out.push_back(r.value("message", ""));
  return out;
}

nlohmann::json MediaServerProcess::retired_tracks() {
  auto r = get("/retired");
  return r.is_array() ? r : nlohmann::json::array();
}

}  // namespace vokari::testkit
