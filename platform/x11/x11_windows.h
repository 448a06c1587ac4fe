#pragma once
// Window capture and window facts on X11. Each capture session has its own connection:
// the window's top-level frame (decorations included) is redirected off-screen with
// XComposite, so covered windows are captured too; XDamage tells when it changed, and
// its pixmap is read into memory through MIT-SHM where the server offers it (else with
// XGetImage). A resize names a new pixmap (the "pool" is made again).
// The owning process is _NET_WM_PID; minimised means WM_STATE iconic or
// _NET_WM_STATE_HIDDEN; the frame's position comes from XTranslateCoordinates and
// _NET_FRAME_EXTENTS. A window kept out of captures carries the property
// _VOKARI_CAPTURE_EXCLUDED (CARDINAL 1).

#include <memory>
#include <optional>
#include <string>

#include "platform/x11/window_capture.h"

namespace vokari::platform {

// None when the display cannot be opened (DISPLAY unset or the server gone) or lacks
// the Composite or Damage extension.
std::shared_ptr<WindowSystem> x11_window_system(const std::optional<std::string>& display_name = std::nullopt);

// How often a session named a new pixmap after a size change (tests read it).
uint32_t x11_pool_recreations(const WindowCaptureSession& session);
// Whether a session reads its frames through MIT-SHM (else with plain XGetImage).
bool x11_reads_shared_memory(const WindowCaptureSession& session);

}  // namespace vokari::platform
