#pragma once
// The Go test media server as a child process for tests: TLS with a certificate from a
// certificate authority made for this run, a fresh token secret, loopback ports chosen by
// the server, and its control endpoint (JSON over HTTP).

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

#include "testing/signal_server/test_ca.h"

namespace vokari::testkit {

// `chars` random hexadecimal digits (lower case), for names, identities and secrets that
// must not clash between runs.
std::string random_hex(std::size_t chars);

class MediaServerProcess {
 public:
  // Starts the server whose certificate names `dns_names` and `ip_addresses`. Fails the
  // calling test (and leaves `ok()` false) when it does not come up.
  MediaServerProcess(std::vector<std::string> dns_names = {"localhost"},
                     std::vector<std::string> ip_addresses = {"127.0.0.1"});
  ~MediaServerProcess();

  bool ok() const { return pid_ > 0 && signal_port_ != 0; }
  // Why the server is not running, in one line (its own last words when it said any):
  // empty while it started as it should.
  const std::string& failure() const { return failure_; }

  // Ends the server at once (SIGKILL), as a crash would.
  void kill_now();
  // Starts it again on the same ports, with the same certificate and token secret (and
  // none of the rooms it had); false when it does not come up.
  bool start_again();
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(signal_port_); }
  int signal_port() const { return signal_port_; }
  // The server's process (its memory is read from /proc), -1 while it is not running.
  pid_t pid() const { return pid_; }
  const std::string& ca_pem() const { return ca_.cert_pem(); }
  // The folder of the server's certificate, key and token secret (mode 0700, the key and
  // the secret 0600), removed when the server is stopped.
  const std::string& folder() const { return dir_; }
  // The token secret the server was started with (for tokens minted elsewhere).
  const std::string& secret() const { return secret_; }

  // A control command; returns the answer's JSON (or {"status": N} for an HTTP error).
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  nlohmann::json get(const std::string& path_and_query);

  // Stops the server (SIGTERM, as a crashed or restarted server goes: every connection
  // drops and every room is forgotten) and starts a fresh one on the same ports, with the
  // same certificate and token secret.
  void restart();

  std::string mint(const std::string& room, const std::string& identity, const std::string& name = "");
  // What the client with that identity sent: joins, resumes and requests.
  nlohmann::json records(const std::string& identity);
  // The requests of one kind ("add_track", "sync_state", ...) that client sent, oldest
  // first, each as its protobuf JSON (field names as in the schema).
  std::vector<std::string> requests(const std::string& identity, const std::string& kind);
  // The tracks the server took off because their client's offer stopped sending them,
  // oldest first: {"sid", "cid", "identity", "kind", "packets"} (RTP read, also since).
  nlohmann::json retired_tracks();

 private:
  nlohmann::json http(const std::string& method, const std::string& target, const std::string& body);
  // Starts the server process listening on those addresses; reads its ports.
  bool launch(const std::string& listen, const std::string& control);
  void stop();
  TestCa ca_;
  std::string dir_;
  std::string secret_;
  pid_t pid_ = -1;
  int signal_port_ = 0;
  int control_port_ = 0;
  std::string failure_;
  std::jthread relay_;  // the server's standard error passed on to ours, until it ends
};

}  // namespace vokari::testkit
