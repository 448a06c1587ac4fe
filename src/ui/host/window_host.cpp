#include "src/ui/host/window_host.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace vokari::ui::host {

namespace {

// The toolkit context of the window, made current for the duration of a scope.
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* c) : previous_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(c); }
  ~ContextScope() { ImGui::SetCurrentContext(previous_); }

 private:
  ImGuiContext* previous_;
};

// The window whose frame is being built.
HostWindow* g_current = nullptr;

}  // namespace

void fill_opaque(ImDrawList* painter, float left, float top, float right, float bottom, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b) {
  if (g_current == nullptr) {
    painter->AddRectFilled({left, top}, {right, bottom}, IM_COL32(r, g, b, 255));
    return;
  }
  const ImVec4 clip =
      painter->_ClipRectStack.empty() ? ImVec4(left, top, right, bottom) : painter->_ClipRectStack.back();
  left = std::max(left, clip.x);
  top = std::max(top, clip.y);
  right = std::min(right, clip.z);
  bottom = std::min(bottom, clip.w);
  if (right <= left || bottom <= top) return;
  const ImGuiIO& io = ImGui::GetIO();
  const float sx = io.DisplayFramebufferScale.x, sy = io.DisplayFramebufferScale.y;
  const int x0 = static_cast<int>(std::lround(left * sx)), x1 = static_cast<int>(std::lround(right * sx));
  const int y0 = static_cast<int>(std::lround(top * sy)), y1 = static_cast<int>(std::lround(bottom * sy));
  HostWindow::OpaqueFill& f = g_current->fills_.emplace_back();
  f.x = x0;
  f.y = g_current->framebuffer_.second - y1;  // GL counts rows from the bottom
  f.width = x1 - x0;
  f.height = y1 - y0;
  f.r = r / 255.0f;
  f.g = g / 255.0f;
  f.b = b / 255.0f;
  painter->AddCallback(
      [](const ImDrawList*, const ImDrawCmd* cmd) {
        const auto* fill = static_cast<const HostWindow::OpaqueFill*>(cmd->UserCallbackData);
        glScissor(fill->x, fill->y, fill->width, fill->height);
        glClearColor(fill->r, fill->g, fill->b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
      },
      &f);
}

void begin_flat_fills(ImDrawList* painter) {
  painter->AddCallback(
      [](const ImDrawList*, const ImDrawCmd* cmd) {
        glDisable(GL_BLEND);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cmd->TextureId)));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      },
      nullptr);
}

void end_flat_fills(ImDrawList* painter) {
  painter->AddCallback(
      [](const ImDrawList*, const ImDrawCmd* cmd) {
        // The font texture's own filtering (as it was made), then the renderer's state.
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cmd->TextureId)));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      },
      nullptr);
  painter->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void RepaintHandle::operator()() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return;
  state_->requested.store(true, std::memory_order_release);
  glfwPostEmptyEvent();
}

void RepaintHandle::once() {
  (*this)();
  state_.reset();
}

HostWindow* HostWindow::from(GLFWwindow* w) { return static_cast<HostWindow*>(glfwGetWindowUserPointer(w)); }

HostWindow::HostWindow(Host& host, GLFWwindow* window, ImGuiContext* context)
    : host_(host), window_(window), context_(context) {}

HostWindow::~HostWindow() {
  if (window_ == nullptr) return;
  glfwMakeContextCurrent(window_);
  {
    ContextScope scope(context_);
    // The renderer deletes its own font texture and clears the atlas's: the stand-in's.
    host_.with_renderer_stand_in(ImGui::GetIO(), [] { ImGui_ImplOpenGL3_Shutdown(); });
    ImGui_ImplGlfw_Shutdown();
  }
  ImGui::DestroyContext(context_);
  if (host_.main_ == window_) host_.main_ = nullptr;
  glfwDestroyWindow(window_);
  // With the last context gone, so are the objects they shared.
  if (--host_.open_windows_ == 0) {
    host_.font_texture_ = 0;
    host_.font_texture_generation_ = 0;
  }
  // The main window's context stays current for whoever draws next.
  if (host_.main_ != nullptr) glfwMakeContextCurrent(host_.main_);
}

void HostWindow::show() { glfwShowWindow(window_); }
void HostWindow::set_position(int x, int y) { glfwSetWindowPos(window_, x, y); }
void HostWindow::set_size(int width, int height) {
  if (size_.first == width && size_.second == height) return;
  glfwSetWindowSize(window_, width, height);
  size_ = {width, height};
}
std::pair<int, int> HostWindow::position() const {
  std::pair<int, int> p{0, 0};
  glfwGetWindowPos(window_, &p.first, &p.second);
  return p;
}
float HostWindow::content_scale() const {
  float x = 1, y = 1;
  glfwGetWindowContentScale(window_, &x, &y);
  return x > 0 ? x : 1.0f;
}

void HostWindow::install_callbacks() {
  glfwSetWindowUserPointer(window_, this);
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    HostWindow* self = from(w);
    // The toolkit's keys wait in the input queue with the rest (see `begin_frame`); a
    // repeat changes no key.
    if (action != GLFW_REPEAT) {
      self->input_changes_.push_back({.kind = InputChange::Kind::Key, .code = key, .pressed = action == GLFW_PRESS});
    }
    self->pending_events_.push_back({.kind = RawEvent::Kind::Key,
                                     .key = key,
                                     .scancode = scancode,
                                     .mods = mods,
                                     .pressed = action != GLFW_RELEASE,
                                     .repeat = action == GLFW_REPEAT});
    self->woken_ = true;
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    HostWindow* self = from(w);
    self->input_changes_.push_back({.kind = InputChange::Kind::Text, .code = static_cast<int>(c)});
    self->pending_events_.push_back({.kind = RawEvent::Kind::Text, .codepoint = c});
    self->woken_ = true;
  });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
    HostWindow* self = from(w);
    ContextScope scope(self->context_);
    ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
    // Where the pointer was when the button went down or up: the last place the events
    // before it gave. Asked of the server now, it would be where the pointer has gone
    // since, when this poll comes late.
    double x = 0, y = 0;
    if (self->pointer_) {
      std::tie(x, y) = *self->pointer_;
    } else {
      glfwGetCursorPos(w, &x, &y);
    }
    self->pending_events_.push_back({.kind = RawEvent::Kind::Button,
                                     .mods = mods,
                                     .pressed = action == GLFW_PRESS,
                                     .button = button,
                                     .x = static_cast<float>(x) / self->zoom_,
                                     .y = static_cast<float>(y) / self->zoom_});
    if (button >= 0 && button < kToolkitButtons) {
      self->input_changes_.push_back(
          {.kind = InputChange::Kind::Button, .code = button, .pressed = action == GLFW_PRESS, .x = x, .y = y});
      self->queued_buttons_down_[static_cast<std::size_t>(button)] = action == GLFW_PRESS;
    }
    self->woken_ = true;
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double dx, double dy) {
    HostWindow* self = from(w);
    ContextScope scope(self->context_);
    ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
    self->pending_events_.push_back(
        {.kind = RawEvent::Kind::Wheel, .x = static_cast<float>(dx), .y = static_cast<float>(dy)});
    self->woken_ = true;
  });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    HostWindow* self = from(w);
    ContextScope scope(self->context_);
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    self->focused_ = focused != 0;
    self->pending_events_.push_back({.kind = RawEvent::Kind::Focus, .pressed = focused != 0});
    self->woken_ = true;
  });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    HostWindow* self = from(w);
    ContextScope scope(self->context_);
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    self->woken_ = true;
  });
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
    HostWindow* self = from(w);
    self->pointer_ = std::pair{x, y};
    // A drag's path reaches the toolkit before the button's release: a frame that comes
    // late would otherwise see the release at the end of a drag whose last stretch it never
    // saw held (a pen stroke ending short). Moves in a row make one change.
    const bool held = std::ranges::any_of(self->queued_buttons_down_, [](bool down) { return down; });
    if (held) {
      auto& queue = self->input_changes_;
      if (queue.empty() || queue.back().kind != InputChange::Kind::Move) {
        queue.push_back({.kind = InputChange::Kind::Move});
      }
      queue.back().x = x;
      queue.back().y = y;
    }
    self->woken_ = true;
  });
  glfwSetWindowSizeCallback(window_, [](GLFWwindow* w, int width, int height) {
    from(w)->size_ = {width, height};
    from(w)->woken_ = true;
  });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int width, int height) {
    from(w)->framebuffer_ = {width, height};
    from(w)->repaint_needed_ = true;
    from(w)->woken_ = true;
  });
  glfwSetWindowPosCallback(window_, [](GLFWwindow* w, int, int) {
    from(w)->read_monitor();
    from(w)->woken_ = true;
  });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) {
    from(w)->repaint_needed_ = true;
    from(w)->woken_ = true;
  });
  glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int iconified) {
    from(w)->iconified_ = iconified != 0;
    from(w)->woken_ = true;
  });
  // What the frame asks every time is kept from the callbacks: each query would be a
  // round trip to the X server.
  glfwGetWindowSize(window_, &size_.first, &size_.second);
  glfwGetFramebufferSize(window_, &framebuffer_.first, &framebuffer_.second);
  focused_ = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
  iconified_ = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
  read_monitor();
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { from(w)->woken_ = true; });
}

std::optional<float> HostWindow::inner_width_points() const {
  if (size_.first <= 0) return std::nullopt;
  return static_cast<float>(size_.first) / zoom_;
}

bool HostWindow::focused() const { return focused_; }
bool HostWindow::minimised() const { return iconified_; }

void HostWindow::restore_and_focus() {
  glfwRestoreWindow(window_);
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
}

void HostWindow::set_icon(const WindowIcon& icon) {
  if (icon.empty()) return;
  // GLFW copies the pixels into the window's icon property.
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(window_, 1, &image);
}

void HostWindow::set_memory_file(const std::optional<std::string>& path) {
  ini_path_ = path.value_or("");
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().IniFilename = path ? ini_path_.c_str() : nullptr;
  if (path) ImGui::LoadIniSettingsFromDisk(ini_path_.c_str());
  ImGui::SetCurrentContext(previous);
}

void HostWindow::request_close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
bool HostWindow::close_requested() const { return glfwWindowShouldClose(window_) != 0; }

std::optional<std::pair<int, int>> HostWindow::monitor_size() const { return monitor_; }

void HostWindow::read_monitor() {
  monitor_.reset();
  refresh_.reset();
  GLFWmonitor* monitor = glfwGetWindowMonitor(window_);
  if (monitor == nullptr) monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  if (mode != nullptr) monitor_ = std::pair{mode->width, mode->height};
  if (mode != nullptr && mode->refreshRate > 0) refresh_ = mode->refreshRate;
}

void HostWindow::begin_frame() {
  // The toolkit's frame needs no GL: another window whose renderer is set up and whose
  // fonts are current makes its context current only when it renders (a frame may be
  // skipped); the main window's context stays current for the textures a frame uploads.
  if (window_ == host_.main_ || frames_.load() == 0 || host_.font_texture_generation_ != host_.atlas_generation_) {
    glfwMakeContextCurrent(window_);
  }
  ImGui::SetCurrentContext(context_);
  if (!renderer_ready_) {
    host_.with_renderer_stand_in(ImGui::GetIO(), [] { ImGui_ImplOpenGL3_CreateDeviceObjects(); });
    renderer_ready_ = true;
  }
  if (host_.font_texture_generation_ != host_.atlas_generation_) host_.upload_font_texture();
  fills_.clear();
  g_current = this;
  frame_events_.swap(pending_events_);
  pending_events_.clear();
  woken_ = false;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Points, not pixels, from here on.
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize.x /= zoom_;
  io.DisplaySize.y /= zoom_;
  io.DisplayFramebufferScale.x *= zoom_;
  io.DisplayFramebufferScale.y *= zoom_;
  if (io.MousePos.x > -FLT_MAX / 2) {
    io.MousePos.x /= zoom_;
    io.MousePos.y /= zoom_;
  }
  feed_toolkit_input();
  io.FontGlobalScale = 1.0f;
  // The toolkit's own text (tooltips, lists) in the proportional family.
  io.FontDefault = host_.fonts_.get(Family::Regular, 13.5f);
  ImGui::NewFrame();
}

void HostWindow::feed_toolkit_input() {
  // The toolkit holds the buttons and keys as a state, taken when the frame starts (the
  // pointer where it is by then), and reads the frame's characters before its keys. A
  // frame that comes late (a busy machine) would see a click made before the pointer moved
  // on at the pointer's new place, two clicks as one, the end of a drag not held, and a key
  // pressed and let go between two frames not at all (a Backspace, an Enter). It gets one
  // button, drag move or key change a frame instead, buttons and moves at the place the
  // events gave them, with the characters typed before that change; what is left wakes the
  // next frame.
  ImGuiIO& io = ImGui::GetIO();
  bool changed = false;
  while (!input_changes_.empty() && !changed) {
    const InputChange change = input_changes_.front();
    input_changes_.pop_front();
    switch (change.kind) {
      case InputChange::Kind::Text: io.AddInputCharacter(static_cast<unsigned int>(change.code)); break;
      case InputChange::Kind::Button:
        buttons_down_[static_cast<std::size_t>(change.code)] = change.pressed;
        io.MousePos = {static_cast<float>(change.x) / zoom_, static_cast<float>(change.y) / zoom_};
        changed = true;
        break;
      case InputChange::Kind::Move:
        io.MousePos = {static_cast<float>(change.x) / zoom_, static_cast<float>(change.y) / zoom_};
        changed = true;
        break;
      case InputChange::Kind::Key:
        if (change.code >= 0 && change.code < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[change.code] = change.pressed;
        changed = true;
        break;
    }
  }
  if (!input_changes_.empty()) woken_ = true;
  const auto down = [&io](int a, int b) { return io.KeysDown[a] || io.KeysDown[b]; };
  io.KeyCtrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
  io.KeySuper = down(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
  static_assert(IM_ARRAYSIZE(io.MouseDown) == kToolkitButtons);
  for (int i = 0; i < kToolkitButtons; ++i) io.MouseDown[i] = buttons_down_[static_cast<std::size_t>(i)];
}

namespace {

// FNV-1a over bytes, continued from `h`.
std::uint64_t digest(std::uint64_t h, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

template <class T>
std::uint64_t digest_of(std::uint64_t h, const T& value) {
  return digest(h, &value, sizeof value);
}

}  // namespace

bool HostWindow::end_frame_if_changed(float r, float g, float b, float a) {
  ImGui::Render();
  const ImDrawData* data = ImGui::GetDrawData();
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const float v : {r, g, b, a}) h = digest_of(h, v);
  h = digest_of(h, framebuffer_);
  h = digest_of(h, data->DisplaySize);
  h = digest_of(h, data->FramebufferScale);
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    h = digest(h, list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    h = digest(h, list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      h = digest_of(h, cmd.ClipRect);
      h = digest_of(h, cmd.TextureId);
      h = digest_of(h, cmd.VtxOffset);
      h = digest_of(h, cmd.IdxOffset);
      h = digest_of(h, cmd.ElemCount);
      h = digest_of(h, cmd.UserCallback);  // the fills' data pointers change each frame: their values follow
    }
  }
  for (const OpaqueFill& f : fills_) {
    for (const int v : {f.x, f.y, f.width, f.height}) h = digest_of(h, v);
    for (const float v : {f.r, f.g, f.b}) h = digest_of(h, v);
  }
  if (!repaint_needed_ && h == shown_digest_ && frames_.load() > 0) {
    g_current = nullptr;
    return false;
  }
  render_and_swap(r, g, b, a);
  shown_digest_ = h;
  return true;
}

void HostWindow::end_frame(float r, float g, float b, float a) {
  ImGui::Render();
  render_and_swap(r, g, b, a);
}

void HostWindow::render_and_swap(float r, float g, float b, float a) {
  glfwMakeContextCurrent(window_);
  repaint_needed_ = false;
  glViewport(0, 0, framebuffer_.first, framebuffer_.second);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  g_current = nullptr;
  glfwSwapBuffers(window_);
  ++frames_;
}

std::expected<std::unique_ptr<Host>, std::string> Host::create() {
  std::unique_ptr<Host> host(new Host());
  host->start_first_bake();
  if (glfwInit() != GLFW_TRUE) {
    const char* description = nullptr;
    glfwGetError(&description);
    return std::unexpected(std::string("GLFW: ") + (description ? description : "sin pantalla"));
  }
  return host;
}

void Host::start_first_bake() {
  // The toolkit counts its allocations in the current context: with one current (a
  // second host in one process) the bake stays on the calling thread, at the first use.
  if (ImGui::GetCurrentContext() != nullptr) return;
  first_bake_ = std::thread([this] { fonts_.rebuild(1.0f); });
}

void Host::with_renderer_stand_in(ImGuiIO& io, void (*step)()) {
  if (renderer_stand_in_.TexPixelsRGBA32 == nullptr) {
    // Freed by the atlas itself, like pixels it made.
    renderer_stand_in_.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
    *renderer_stand_in_.TexPixelsRGBA32 = IM_COL32_WHITE;
    renderer_stand_in_.TexWidth = renderer_stand_in_.TexHeight = 1;
  }
  ImFontAtlas* atlas = io.Fonts;
  io.Fonts = &renderer_stand_in_;
  step();
  io.Fonts = atlas;
}

void Host::upload_font_texture() {
  // The atlas is coverage only: one byte a texel, read as white with that alpha (what
  // the toolkit's four-byte form holds), a quarter of the bytes to convert and copy.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  fonts_.atlas()->GetTexDataAsAlpha8(&pixels, &width, &height);
  GLint last_texture = 0, last_alignment = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_alignment);
  if (font_texture_ == 0) glGenTextures(1, &font_texture_);
  glBindTexture(GL_TEXTURE_2D, font_texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, last_alignment);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
  // Other windows' contexts draw with it next.
  glFlush();
  fonts_.atlas()->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(font_texture_)));
  font_texture_generation_ = atlas_generation_;
}

void Host::settle_first_bake() {
  if (!first_bake_.joinable()) return;
  first_bake_.join();
  ++atlas_generation_;
}

Host::~Host() {
  settle_first_bake();
  {
    std::lock_guard lock(repaint_->mutex);
    repaint_->alive = false;
  }
  glfwTerminate();
}

std::expected<std::unique_ptr<HostWindow>, std::string> Host::open_window(const WindowOptions& options) {
  if (window_limit_ && open_windows_ >= *window_limit_) return std::unexpected("ventana: no caben más");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_VISIBLE, options.visible && !options.floating ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, options.floating ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_FLOATING, options.floating ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, options.floating ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, options.floating || !options.resizable ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, options.transparent ? GLFW_TRUE : GLFW_FALSE);
  // Nothing is drawn with depth or stencil; without those buffers the software renderer
  // turns a scissored clear (fill_opaque) into a plain fill instead of a shaded quad.
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  GLFWwindow* w = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, main_);
  if (w == nullptr) {
    const char* description = nullptr;
    glfwGetError(&description);
    return std::unexpected(std::string("ventana: ") + (description ? description : "no se pudo crear"));
  }
  ++open_windows_;
  if (!options.floating) {
    glfwSetWindowSizeLimits(w, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  }
  if (options.position) glfwSetWindowPos(w, options.position->first, options.position->second);
  if (!options.icon.empty()) {
    // GLFW copies the pixels into the window's icon property.
    GLFWimage image{options.icon.width, options.icon.height, const_cast<unsigned char*>(options.icon.rgba.data())};
    glfwSetWindowIcon(w, 1, &image);
  }
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  if (main_ == nullptr) {
    main_ = w;
    settle_first_bake();
    if (atlas_generation_ == 0) prepare_fonts(1.0f);
  }
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext(fonts_.atlas());
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the application names its file, if any
  io.LogFilename = nullptr;
  auto window = std::unique_ptr<HostWindow>(new HostWindow(*this, w, context));
  ImGui_ImplGlfw_InitForOpenGL(w, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  window->install_callbacks();
  ImGui::SetCurrentContext(previous);
  return window;
}

void Host::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    glfwWaitEvents();
  } else if (timeout->count() <= 0) {
    glfwPollEvents();
  } else {
    glfwWaitEventsTimeout(static_cast<double>(timeout->count()) / 1000.0);
  }
}

bool Host::take_repaint_request() { return repaint_->requested.exchange(false, std::memory_order_acq_rel); }

void Host::prepare_fonts(float zoom) {
  settle_first_bake();
  if (fonts_.rebuild_if_needed(zoom)) ++atlas_generation_;
}

double Host::time() const { return glfwGetTime(); }

}  // namespace vokari::ui::host
