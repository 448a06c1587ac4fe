// A stand-in client for the installer's tests: appends a line with its process id and
// arguments to the file named by VOKARI_MARCA; with VOKARI_ESPERA set it then stays
// (with a window titled "Vokari" when a display is named) until it is ended.

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (const char* marca = std::getenv("VOKARI_MARCA"); marca != nullptr && *marca != '\0') {
    if (FILE* out = std::fopen(marca, "a")) {
      std::fprintf(out, "%d", static_cast<int>(::getpid()));
      for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
      std::fprintf(out, "\n");
      std::fclose(out);
    }
  }
  if (std::getenv("VOKARI_ESPERA") == nullptr) return 0;
  if (Display* x = std::getenv("DISPLAY") != nullptr ? XOpenDisplay(nullptr) : nullptr) {
    const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(x, w, "Vokari");
    const char title[] = "Vokari";
    XChangeProperty(x, w, XInternAtom(x, "_NET_WM_NAME", False), XInternAtom(x, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
    const long pid = ::getpid();
    XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(x, w);
    XFlush(x);
  }
  for (;;) ::pause();
}
