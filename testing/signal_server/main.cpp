// Stand-alone signalling server for the local demo:
//   vokari_signal_server --listen 127.0.0.1:8443 --media-url wss://127.0.0.1:7880
//       --secret-file media.secret --cert server.pem --key server.key
// The media secret is read from a file so that it never shows in the process list.
// Runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "testing/signal_server/server.h"
#include "testing/signal_server/open_label.h"

namespace {

// Binary mode keeps the bytes exactly as stored. An empty file still counts as read and leaves
// `out` empty; only a failed open returns false.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

int usage() {
  std::cerr << "usage: vokari_signal_server --listen HOST:PORT --media-url URL --secret-file FILE"
               " --cert PEM --key PEM\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  // Flags come in pairs, so a full command line has an odd argc: the program name plus five pairs
  // makes 11. An even count means that a flag lacks its value.
  if (argc % 2 == 0) return usage();
  for (const char* k : {"--listen", "--media-url", "--secret-file", "--cert", "--key"})
    if (!args.count(k)) return usage();

  vokari::testkit::SignalServerOptions opt;
  const std::string& listen = args["--listen"];
  // Splitting at the last colon lets an IPv6 host through: "::1:8443" gives "::1" and "8443".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  opt.address = listen.substr(0, colon);
  try {
    int port = std::stoi(listen.substr(colon + 1));
    if (port < 0 || port > 65535) return usage();
    opt.port = static_cast<std::uint16_t>(port);
  } catch (...) {
    return usage();
  }
  opt.media_url = args["--media-url"];
  opt.open_label = std::string(vokari::testkit::kOpenRoomLabel);
  if (!read_file(args["--secret-file"], opt.media_secret) || !read_file(args["--cert"], opt.cert_pem) ||
      !read_file(args["--key"], opt.key_pem)) {
    std::cerr << "vokari_signal_server: a file could not be read\n";
    return 1;
  }
  // A newline at the end of the secret file would otherwise become part of the HMAC key and change
  // every token.
  while (!opt.media_secret.empty() && (opt.media_secret.back() == '\n' || opt.media_secret.back() == '\r'))
    opt.media_secret.pop_back();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server thread exists, because a new thread inherits the mask. Otherwise a
  // signal could end the process by its default action instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = vokari::testkit::SignalServer::start(std::move(opt));
  if (!server) {
    std::cerr << "vokari_signal_server: " << server.error() << "\n";
    return 1;
  }
  std::cout << "listening on port " << (*server)->port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
