// The client program: start-up (command line, registration, identity), then the main window
// until it closes.
//
// A development build (VOKARI_DEV_ENDPOINTS, the executable vokari_dev) also reads two
// environment variables, for tests and scripts/run.sh on this machine: VOKARI_DEV_SIGNAL,
// the signalling server's wss address, and VOKARI_DEV_CA, a PEM file whose certificates are
// trusted besides the public roots (for the signalling and the media server). When the
// address names this machine, media candidates are gathered on the loopback interface.
// The program the installer carries is built without this.

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "src/main/client_start.h"
#include "src/shell/layout.h"
#include "src/main/window_start.h"
#include "src/ui/uninstall_question.h"

#if VOKARI_DEV_ENDPOINTS
#include <fstream>
#include <iterator>

#include "media/factory/runtime.h"
#include "rtc_engine/session.h"
#include "room/options.h"
#include "utils/net/wss_address.h"

namespace {

struct DevEndpoints {
  std::optional<std::string> signal;
  std::vector<std::string> ca_pem;
  bool loopback = false;
};

// The two variables; a bad value ends the program with a line saying which.
DevEndpoints read_dev_endpoints() {
  DevEndpoints dev;
  if (const char* signal = std::getenv("VOKARI_DEV_SIGNAL"); signal != nullptr && *signal != '\0') {
    const auto address = vokari::net::parse_wss_address(signal);
    if (!address) {
      std::fprintf(stderr, "VOKARI_DEV_SIGNAL no es una dirección wss:// válida\n");
      std::_Exit(2);
    }
    dev.signal = signal;
    const std::string& host = address->host;
    dev.loopback = host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
  }
  if (const char* ca = std::getenv("VOKARI_DEV_CA"); ca != nullptr && *ca != '\0') {
    std::ifstream in(ca);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) pem.clear();
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      std::fprintf(stderr, "VOKARI_DEV_CA no nombra un archivo PEM con certificados\n");
      std::_Exit(2);
    }
    dev.ca_pem.push_back(std::move(pem));
  }
  return dev;
}

void apply_dev_endpoints(const DevEndpoints& dev, vokari::shell::EngineSetup& setup) {
  setup.extra_ca_pem = dev.ca_pem;
  if (dev.loopback) {
    vokari::media::FactoryOptions options;
    options.loopback_only = true;
    vokari::media::media_runtime_set_options(options);
  }
  setup.media_join_setup = [ca = dev.ca_pem](vokari::room::RoomOptions&, vokari::rtc_engine::SessionEnvironment& env) {
    env.signal.extra_ca_pem = ca;
  };
}

}  // namespace
#endif

int main(int argc, char** argv) {
  using namespace vokari;
  shell::ClientStartOptions options{.server_address = engine::signalling_address(),
                                    .second_link_host = {},
                                    .ask_uninstall = ui::ask_uninstall_question};
#if VOKARI_DEV_ENDPOINTS
  const DevEndpoints dev = read_dev_endpoints();
  if (dev.signal) options.server_address = *dev.signal;
#endif
  // First thing that touches the arguments: client_start hides them from the process list
  // before any thread runs.
  const int code = shell::client_start(
      argc, argv,
      [&](shell::StartupBundle bundle) {
        const std::filesystem::path data = shell::data_dir();
        shell::EngineSetup setup = shell::client_engine_setup(data);
#if VOKARI_DEV_ENDPOINTS
        apply_dev_endpoints(dev, setup);
#endif
        return shell::run_client_window({.identity = std::move(bundle.identity),
                                         .server_address = std::move(bundle.server_address),
                                         .pending_invite = std::move(bundle.pending_invitation),
                                         .data_folder = data},
                                        std::move(setup));
      },
      options);
  // The engine, tray and update threads are never joined; the process ends with the window.
  std::fflush(nullptr);
  std::_Exit(code);
}
