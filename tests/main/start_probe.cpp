// The client's start with a window that only reports what it was handed: "pendiente=" with
// the pending invitation (empty when none) and "clave=" with the identity's public key in
// hexadecimal. With VOKARI_PROBE_WAIT set it then writes "listo" and waits for its
// standard input to close, so a test can look at the running process. The uninstall
// question answers "Sí" when VOKARI_PROBE_ANSWER is "si", is asked in the real dialog when
// it is "dialogo", and is unanswerable otherwise.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/main/client_start.h"
#ifdef VOKARI_PROBE_DIALOG
#include "src/ui/uninstall_question.h"
#endif

int main(int argc, char** argv) {
  using namespace vokari::shell;
  ClientStartOptions options;
  const char* answer = std::getenv("VOKARI_PROBE_ANSWER");
  if (answer != nullptr && std::string_view(answer) == "si") options.ask_uninstall = [] { return true; };
#ifdef VOKARI_PROBE_DIALOG
  if (answer != nullptr && std::string_view(answer) == "dialogo")
    options.ask_uninstall = vokari::ui::ask_uninstall_question;
#endif
  return client_start(
      argc, argv,
      [](StartupBundle bundle) {
        std::printf("pendiente=%s\n", bundle.pending_invitation.value_or("").c_str());
        std::printf("clave=");
        for (auto b : bundle.identity.public_key()) std::printf("%02x", static_cast<unsigned>(b));
        std::printf("\n");
        if (std::getenv("VOKARI_PROBE_WAIT") != nullptr) {
          std::printf("listo\n");
          std::fflush(stdout);
          while (std::getchar() != EOF) {
          }
        }
        return 0;
      },
      options);
}
