#pragma once
// Window helpers for the program's own windows: given by the window system's id of a
// window the program holds, or found by their exact title among the windows of this
// process (another program's window of the same title is never touched).
// Each call opens its own connection to the display and keeps nothing; failures are
// ignored, and a missing window does nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vokari::platform {

// Which display and whose windows; the defaults are the environment's display and this
// process.
struct WindowHelperTarget {
  std::optional<std::string> display;
  std::optional<std::uint32_t> pid;
  // How long a clipboard read waits for the owner's answer.
  std::chrono::milliseconds answer_wait{1000};
};

// A window of the program by the window system's id, as the window host hands it out.
struct NativeWindow {
  std::uint64_t id = 0;
};

// Asks for dark decorations (_GTK_THEME_VARIANT "dark"), which window managers that draw
// themed title bars honour.
void style_title_bar(const std::string& title, const WindowHelperTarget& target = {});
void style_title_bar(NativeWindow window, const WindowHelperTarget& target = {});

// Keeps the window out of captures, or lets it back in: the mark _VOKARI_CAPTURE_EXCLUDED
// that the program's own capture and picker honour.
void set_capture_exclusion(const std::string& title, bool on, const WindowHelperTarget& target = {});
void set_capture_exclusion(NativeWindow window, bool on, const WindowHelperTarget& target = {});

// Draws the user's attention to a window that is not in front: the urgency hint.
void flash_taskbar(const std::string& title, const WindowHelperTarget& target = {});
void flash_taskbar(NativeWindow window, const WindowHelperTarget& target = {});

// Asks the window manager to show the window full screen, or to end that
// (_NET_WM_STATE_FULLSCREEN).
void set_full_screen(const std::string& title, bool on, const WindowHelperTarget& target = {});
void set_full_screen(NativeWindow window, bool on, const WindowHelperTarget& target = {});

// The clipboard's text when it is valid UTF-8 of at most 511 UTF-16 units before its
// first NUL (the rest after a NUL is not text); nothing otherwise, or when nobody answers
// within the target's `answer_wait` (a second).
std::optional<std::string> read_clipboard_text(const WindowHelperTarget& target = {});

}  // namespace vokari::platform
