#pragma once
// What the desktop around the window (its tray icon and hot keys) asks of the main
// window, from another thread; the frame reads and clears both.

#include <atomic>

namespace vokari::ui {

struct WindowRequests {
  std::atomic<bool> show{false};  // restore and focus the main window
  std::atomic<bool> quit{false};  // close the main window
};

}  // namespace vokari::ui
