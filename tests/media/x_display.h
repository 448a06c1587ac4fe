/*
 * Runs an X server for as long as one object lives. The constructor blocks until the server writes
 * its display number to a pipe, then points DISPLAY at it and, if asked, polls the root window
 * until a window manager announces itself. A failed start leaves the name empty, which ok()
 * reports as false.
 */
#pragma once
// Starts Xvfb on a free display (-displayfd) and, when asked, openbox on it; stops both.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vokari::testing {

class XDisplay {
 public:
  explicit XDisplay(bool window_manager) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "640x480x24",
                                     "-nolisten", "tcp"};
    xvfb_ = spawn(args, fds[0]);
    // With this copy of the write end left open, the read below would never see end of file if
    // Xvfb exited without writing a number.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    // Must come before openbox is spawned, because spawn() hands the child this process's environ.
    setenv("DISPLAY", name_.c_str(), 1);
    if (window_manager) {
      wm_ = spawn({"openbox", "--sm-disable"}, -1);
      wait_for_window_manager();
    }
  }
  ~XDisplay() {
    // The window manager goes first, while its server is still up; waitpid reaps each child.
    for (pid_t pid : {wm_, xvfb_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
      }
    }
  }
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  static pid_t spawn(const std::vector<std::string>& args, int close_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A failed spawn leaves pid unspecified, so -1 is restored and the destructor skips it.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  void wait_for_window_manager() {
    Display* d = XOpenDisplay(name_.c_str());
    if (d == nullptr) return;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      // A property not yet set also returns Success, but without data, so polling continues until
      // the deadline.
      if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr) {
        XFree(data);
        if (count == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string name_;
};

}  // namespace vokari::testing
