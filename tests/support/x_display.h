#pragma once
// Starts Xvfb on a free display (-displayfd) and, when asked, openbox on it; stops both.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_limit.h"

namespace vokari::testkit {

class XDisplay {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit XDisplay(bool window_manager, const std::string& screen = "640x480x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves and refuses
    // connections meanwhile, so a program that closes its last window and opens the
    // next one (a benchmark's fixtures in turn) could find no display or crash in GL.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    xvfb_ = spawn(args, fds[0]);
    close(fds[1]);
    // Xvfb writes its display's number once it listens; one that neither does so nor ends
    // within 120 s is taken as failed (stopped, and the display is not ok).
    std::string number;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (char c; !complete;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fds[0], POLLIN, 0};
      const int woke = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (woke < 0 && errno == EINTR) continue;
      if (woke != 1 || read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        complete = true;
      } else {
        number += c;
      }
    }
    close(fds[0]);
    if (!complete || number.empty()) {
      std::fprintf(stderr, "Xvfb gave no display number within 120 s (%s)\n",
                   number.empty() ? "nothing written" : ("only \"" + number + "\" written").c_str());
      stop(xvfb_);
      return;
    }
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
    if (window_manager) {
      wm_ = spawn({"openbox", "--sm-disable"}, -1);
      if (!wait_for_window_manager()) {
        std::fprintf(stderr, "the window manager did not start on %s within 120 s\n", name_.c_str());
        stop(wm_);
        stop(xvfb_);
        name_.clear();
      }
    }
  }
  ~XDisplay() {
    stop(wm_);
    stop(xvfb_);
  }
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // The child gets SIGTERM when this process ends, even by a crash or a kill from the
  // test runner, so no Xvfb or openbox is left behind (SIGTERM lets Xvfb remove its
  // lock file). Only async-signal-safe calls run between fork and exec. With
  // `quiet_output` the child's standard output goes to /dev/null (its errors still show).
  static pid_t spawn(const std::vector<std::string>& args, int close_fd, bool quiet_output = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null_fd = quiet_output ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      if (close_fd >= 0) close(close_fd);
      if (null_fd >= 0 && dup2(null_fd, STDOUT_FILENO) < 0) _exit(127);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (null_fd >= 0) close(null_fd);
    return pid;
  }

  // Asks a child from `spawn` to end and reaps it; one still there 5 s after SIGTERM is
  // killed, so a server stuck on its way out cannot hold the test. `pid` is -1 afterwards.
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }

 private:
  // Whether the window manager announced itself (_NET_SUPPORTING_WM_CHECK on the root).
  bool wait_for_window_manager() {
    Display* d = [&] {
      const auto limit = x_round_trip("the display's first connection");
      return XOpenDisplay(name_.c_str());
    }();
    if (d == nullptr) return false;
    Atom check = [&] {
      const auto limit = x_round_trip("XInternAtom");
      return XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    }();
    bool found = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!found && std::chrono::steady_clock::now() < deadline) {
      const auto limit = x_round_trip("_NET_SUPPORTING_WM_CHECK");
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        XFree(data);
        found = count == 1;
      }
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto limit = x_round_trip("the display's first connection closing");
    XCloseDisplay(d);
    return found;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string name_;
};

}  // namespace vokari::testkit
