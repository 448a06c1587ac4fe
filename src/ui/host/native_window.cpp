// The X11 side of a host window, apart from the rest: the X headers' macros stay here.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "src/ui/host/window_host.h"

namespace vokari::ui::host {

std::uint64_t HostWindow::native_window() const { return glfwGetX11Window(window_); }
void* HostWindow::native_display() const { return glfwGetX11Display(); }

}  // namespace vokari::ui::host
