#pragma once
// A download host for the update tests: HTTPS on 127.0.0.1 with a certificate of the
// per-run test CA, serving the files of a folder. Each path can be switched to answer
// badly: slowly, cut short, too long, with a redirect or with "not found".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/signal_server/test_ca.h"

namespace vokari::testkit {

enum class HostAnswer {
  Normal,     // 200 with the file
  Slow,       // 200 with the file, one byte per `slow_interval`
  Truncated,  // 200 announcing the whole file, half of it, then the connection is cut
  Oversize,   // 200 with the file followed by zeros up to `oversize_bytes` in all
  Redirect,   // 302 to the same path on this host
  NotFound,   // 404
  Held,       // 200 with the first half of the file, then one byte a second until `release`, then the rest
};

class UpdateHost {
 public:
  // Serves `folder` on a free port of 127.0.0.1 until dropped.
  UpdateHost(const TestCa& ca, std::filesystem::path folder);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  std::string port() const;

  // How `path` (such as "/Vokari.exe") is answered from now on; Normal at first.
  void set_answer(const std::string& path, HostAnswer answer);
  void set_slow_interval(std::chrono::milliseconds interval);
  void set_oversize_bytes(std::uint64_t bytes);

  // Requests seen for `path` so far.
  std::size_t requests(const std::string& path) const;

  // Answers now holding back the rest of their file (HostAnswer::Held).
  std::size_t held() const;
  // Lets every held answer, now and later, send the rest of its file.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokari::testkit
