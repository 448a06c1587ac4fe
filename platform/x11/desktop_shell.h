#pragma once
// The desktop side of the tray and hot-key thread: system-wide hot keys, the icon in the
// notification area with its small menu, and the wait for what the user did with them.
// One object serves one thread on a connection of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vokari::platform {

// Modifier bits of a hot key.
inline constexpr std::uint8_t kModControl = 1;
inline constexpr std::uint8_t kModShift = 2;
inline constexpr std::uint8_t kModAlt = 4;

struct HotKeySpec {
  int id = 0;
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;  // an X keysym: letters in lower case, F12 is 0xffc9
};

// A registered hot key was pressed (once per press: a held key does not repeat).
struct HotKeyPressed {
  int id = 0;
  bool operator==(const HotKeyPressed&) const = default;
};
// A mouse button was released over the tray icon.
enum class TrayClick : std::uint8_t { Left, Right };
using ShellEvent = std::variant<HotKeyPressed, TrayClick>;

// An image for the icon: 8-bit RGBA rows, top to bottom, not premultiplied.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width × height × 4 bytes
  bool usable() const {
    return width > 0 && height > 0 &&
           rgba.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
};

// `image` fitted into a side × side square, its shape kept and centred: each pixel the
// mean of the source area it covers, colours weighted by their opacity (a clear pixel
// lends no colour to its neighbours). RGBA; clear where the image does not reach, and all
// clear for an unusable image.
std::vector<std::uint8_t> fit_icon(const IconPixels& image, int side);

// The program's windows that live inside other programs' windows (the tray icon, docked
// in the notification area): the shell that made them keeps the list, and the screen
// share reads it to black them out like the program's top-level windows.
class EmbeddedWindows {
 public:
  void add(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    windows_.push_back(window);
  }
  void remove(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    std::erase(windows_, window);
  }
  std::vector<std::uint64_t> list() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> windows_;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Registers the keys; gives the ids of those another program already holds (or that no
  // key of this keyboard gives), which stay unregistered while the others work.
  virtual std::vector<int> register_hot_keys(std::span<const HotKeySpec> keys) = 0;
  // Puts the icon with its tip into the notification area; false when there is none. The
  // image is drawn at the size the area gives the icon, over the area's own background; it
  // is copied. An unusable image leaves a plain square.
  virtual bool add_tray_icon(const std::string& tip, const IconPixels& image) = 0;
  virtual void remove_tray_icon() = 0;
  // Shows the menu at the pointer and waits for the choice: the item's index, or none
  // when the user clicked elsewhere.
  virtual std::optional<std::size_t> popup_menu(const std::vector<std::string>& items) = 0;
  // Waits for the next event; none once `stop` was called or the connection is gone.
  virtual std::optional<ShellEvent> next_event() = 0;
  // Callable from any thread: the waits end with none.
  virtual void stop() = 0;
};

// The shell on its own X connection: hot keys are passive grabs on the root window, with
// the Caps Lock and Num Lock variants of their modifiers, and the icon is an XEmbed
// tray icon. The icon and the menu carry this process's id (_NET_WM_PID), so injected
// input knows them for the program's own; the icon is listed in `embedded` while it
// exists. None when the display cannot be opened.
std::unique_ptr<DesktopShell> x11_desktop_shell(const std::optional<std::string>& display_name = std::nullopt,
                                                std::shared_ptr<EmbeddedWindows> embedded = nullptr);

}  // namespace vokari::platform
