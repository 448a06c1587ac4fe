#pragma once
// The thread "atajos": the notification-area icon with its small menu and the five
// system-wide hot keys. It reaches the rest of the program in two ways only: commands into
// the engine's command queue, and the two requests the window's frame loop reads and
// clears (bring the window forward, quit).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/x11/desktop_shell.h"
#include "src/engine/call_command.h"
#include "src/ui/window_requests.h"
#include "utils/async/queue.h"

namespace vokari::shell {

inline constexpr std::string_view kTrayThreadName = "atajos";
inline constexpr std::string_view kTrayTip = "Vokari";
inline constexpr std::string_view kMenuOpen = "Abrir Vokari";
inline constexpr std::string_view kMenuQuit = "Salir";

// What the tray and the hot keys ask of the window.
using TrayRequests = ui::WindowRequests;

enum class HotKeyAction : std::uint8_t { CutRemoteControl, ToggleMute, StopShare, ShowWindow, HangUp };

struct HotKeyEntry {
  platform::HotKeySpec key;
  HotKeyAction action;
};

// Registered in this order.
inline constexpr std::array<HotKeyEntry, 5> kHotKeys{{
    {{1, platform::kModControl | platform::kModAlt, 0xffc9 /* F12 */}, HotKeyAction::CutRemoteControl},
    {{2, platform::kModControl | platform::kModShift, 'm'}, HotKeyAction::ToggleMute},
    {{3, platform::kModControl | platform::kModShift, 's'}, HotKeyAction::StopShare},
    {{4, platform::kModControl | platform::kModShift, 'e'}, HotKeyAction::ShowWindow},
    {{5, platform::kModControl | platform::kModShift, 'h'}, HotKeyAction::HangUp},
}};

// The keys of kHotKeys, in their order: what the tray registers and what injected input
// must never form.
std::vector<platform::HotKeySpec> hot_key_specs();

// The body of "atajos": registers the hot keys (one that another program holds is left
// out and the others work), adds the icon, and serves both until the desktop stops; then
// the icon goes.
void tray_thread(platform::DesktopShell& desktop, rt::QueueSender<engine::CallCommand> commands,
                 TrayRequests& requests);

// "atajos" running on a desktop; stopping it (or dropping it) ends the thread and waits
// for it.
class TrayThread {
 public:
  TrayThread(std::unique_ptr<platform::DesktopShell> desktop, rt::QueueSender<engine::CallCommand> commands,
             std::shared_ptr<TrayRequests> requests);
  ~TrayThread();
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

 private:
  std::unique_ptr<platform::DesktopShell> desktop_;
  std::jthread thread_;
};

// The size the tray menu's items are drawn at, in pixels.
inline constexpr float kMenuTextPixels = 15.0f;

// Starts "atajos" on the X display, its menu drawn in `menu_face` (TrueType bytes; none:
// the X server's font); without a display or a thread the program runs without icon and
// hot keys (none). The icon is listed in `embedded` while it exists.
std::unique_ptr<TrayThread> spawn_hotkey_thread(rt::QueueSender<engine::CallCommand> commands,
                                                std::shared_ptr<TrayRequests> requests,
                                                std::span<const std::uint8_t> menu_face = {},
                                                std::shared_ptr<platform::EmbeddedWindows> embedded = nullptr);

}  // namespace vokari::shell
