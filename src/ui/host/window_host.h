#pragma once
// The window host: GLFW windows with OpenGL 3.3 core contexts (all sharing the main
// one's objects), one toolkit context per window over one shared font atlas, our own
// input callbacks that select the window's toolkit context before feeding it, a raw
// event list per window, the frame's point-to-pixel conversion (zoom), and the repaint
// handle other threads use to wake the frame loop.
//
// Coordinates: every screen lays out in points. The host hands the toolkit a display
// of (pixels / zoom) and a framebuffer scale of zoom, so the toolkit's coordinates are
// points and the renderer turns them into pixels; this is the one place where zoom
// applies.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/host/fonts.h"
#include "src/ui/host/window_icon.h"

struct GLFWwindow;
struct ImGuiContext;
struct ImDrawList;

namespace vokari::ui::host {

// One input event as the window received it, in arrival order. The toolkit of this
// version has no event queue and does not know every key (F11 among them), so screens
// that must see an exact key read this list.
struct RawEvent {
  enum class Kind : std::uint8_t { Key, Button, Wheel, Text, Focus };
  Kind kind = Kind::Key;
  int key = 0;                  // Key: the logical key (GLFW key code, layout applied)
  int scancode = 0;             // Key: the physical key
  int mods = 0;                 // Key, Button: modifier bits
  bool pressed = false;         // Key, Button: down; Focus: gained
  bool repeat = false;          // Key: an auto-repeat
  int button = 0;               // Button
  float x = 0, y = 0;           // Button: pointer in points when it went down or up; Wheel: offsets
  std::uint32_t codepoint = 0;  // Text
};

// The state behind the repaint handle. Once GLFW is about to end, `alive` is cleared
// under the mutex, so no call reaches GLFW after it has terminated.
struct RepaintState {
  std::mutex mutex;
  bool alive = true;
  std::atomic<bool> requested{false};
};

// Asks the main window for a frame at once; callable from any thread, also after the
// window has closed (then it does nothing).
class RepaintHandle {
 public:
  RepaintHandle() = default;
  explicit RepaintHandle(std::shared_ptr<RepaintState> state) : state_(std::move(state)) {}
  void operator()() const;
  // Calls the handle once and lets go of the state.
  void once();

 private:
  std::shared_ptr<RepaintState> state_;
};

struct WindowOptions {
  std::string title;
  int width = 1180;
  int height = 740;
  int min_width = 860;
  int min_height = 560;
  bool visible = true;
  // A floating window: no frame, not resizable, always on top, not focused when shown;
  // made hidden so that its type can be set before it appears (then `show`).
  bool floating = false;
  // The window's background may be transparent (a compositing manager shows it so).
  bool transparent = false;
  // Where the window opens on the desktop, in pixels.
  std::optional<std::pair<int, int>> position = std::nullopt;
  // A window the user may resize (floating windows never are).
  bool resizable = true;
  // The icon the window system shows for the window; empty: none.
  WindowIcon icon = {};
};

class Host;

// Fills an axis-aligned rectangle (points, within the painter's clip) with an opaque
// colour as a scissored clear: far cheaper than a blended quad on a software renderer.
// Drawn in order with the painter's other shapes of the current frame.
void fill_opaque(ImDrawList* painter, float left, float top, float right, float bottom, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b);

// Between these two, the painter's shapes are written as they are, without blending, and
// sample the font texture at its nearest texel: for opaque shapes only (their colours are
// the same, a software renderer fills them at about half the cost). Text must not be drawn
// between them.
void begin_flat_fills(ImDrawList* painter);
void end_flat_fills(ImDrawList* painter);

// One OS window with its toolkit context.
class HostWindow {
 public:
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  GLFWwindow* glfw() const { return window_; }
  // The window's X11 window id, and the X connection it was made on (a Display).
  std::uint64_t native_window() const;
  void* native_display() const;

  // Shows a window made hidden; moves and sizes it (pixels).
  void show();
  void set_position(int x, int y);
  void set_size(int width, int height);
  std::pair<int, int> position() const;
  // Pixels per point the window system asks for (its content scale), 1 when unknown.
  float content_scale() const;
  ImGuiContext* context() const { return context_; }

  // The events since the previous frame, in arrival order (valid during a frame).
  const std::vector<RawEvent>& events() const { return frame_events_; }

  // Zoom: points to pixels.
  float zoom() const { return zoom_; }
  void set_zoom(float z) { zoom_ = z; }

  // The inner area in points, when the window system reports it.
  std::optional<float> inner_width_points() const;
  bool focused() const;
  bool minimised() const;
  void restore_and_focus();
  // The icon the window system shows for the window from now on; empty: unchanged.
  void set_icon(const WindowIcon& icon);
  void request_close();
  bool close_requested() const;
  // The window's monitor size in pixels, when known.
  std::optional<std::pair<int, int>> monitor_size() const;
  // How often the window's monitor refreshes, in frames per second, when known.
  std::optional<int> refresh_rate() const { return refresh_; }

  // Makes the window's GL and toolkit contexts current and starts a toolkit frame.
  void begin_frame();
  // Renders the frame with `clear` as background and swaps.
  void end_frame(float r, float g, float b, float a = 1.0f);
  // As `end_frame`, but a frame that would put on screen exactly what is there (the same
  // shapes, fills, background and size, and no repaint asked by the window system) is
  // neither rendered nor swapped; whether it was.
  bool end_frame_if_changed(float r, float g, float b, float a = 1.0f);
  // The next frame is rendered even if unchanged (a texture it shows changed in place).
  void request_repaint() { repaint_needed_ = true; }

  // Frames swapped so far; readable from any thread.
  std::uint64_t frames_drawn() const { return frames_.load(); }

  // Where the toolkit keeps this window's memory (window state); nothing: not kept. The
  // window holds the path as long as its toolkit context may write it.
  void set_memory_file(const std::optional<std::string>& path);
  // Set by any input or window change since the last frame.
  bool woken() const { return woken_; }

 private:
  friend class Host;

  HostWindow(Host& host, GLFWwindow* window, ImGuiContext* context);
  void install_callbacks();
  static HostWindow* from(GLFWwindow* w);
  void read_monitor();
  void render_and_swap(float r, float g, float b, float a);

  Host& host_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::vector<RawEvent> pending_events_;
  std::vector<RawEvent> frame_events_;
  // The pointer in pixels as the window's events last placed it (entering or moving).
  std::optional<std::pair<double, double>> pointer_;
  // Input the toolkit has not seen yet, in arrival order: mouse button changes (each with
  // the pointer, in pixels, where it happened), pointer moves while a button is held (a
  // drag; consecutive moves make one), key changes and typed characters. The toolkit takes
  // one button, move or key change a frame (see `begin_frame`).
  struct InputChange {
    enum class Kind : std::uint8_t { Button, Move, Key, Text };
    Kind kind = Kind::Button;
    int code = 0;  // Button: the button; Key: the key (GLFW key code); Text: the code point
    bool pressed = false;
    double x = 0, y = 0;
  };
  std::deque<InputChange> input_changes_;
  void feed_toolkit_input();
  // The buttons as the toolkit has seen them so far, and as they are once the queue is fed.
  static constexpr int kToolkitButtons = 5;
  std::array<bool, kToolkitButtons> buttons_down_{};
  std::array<bool, kToolkitButtons> queued_buttons_down_{};
  float zoom_ = 1.0f;
  std::pair<int, int> size_{0, 0};
  std::pair<int, int> framebuffer_{0, 0};
  std::optional<std::pair<int, int>> monitor_;
  std::optional<int> refresh_;
  bool focused_ = true;
  bool iconified_ = false;
  std::atomic<std::uint64_t> frames_{0};
  bool woken_ = true;
  // Whether the renderer's shaders and buffers are made (on the first frame).
  bool renderer_ready_ = false;
  // What the last swapped frame showed (see `end_frame_if_changed`), and whether the
  // window system has asked for a repaint since.
  std::uint64_t shown_digest_ = 0;
  bool repaint_needed_ = true;
  std::string ini_path_;
  // This frame's opaque fills, alive until the frame is rendered.
  struct OpaqueFill {
    int x = 0, y = 0, width = 0, height = 0;
    float r = 0, g = 0, b = 0;
  };
  std::deque<OpaqueFill> fills_;
  friend void fill_opaque(ImDrawList*, float, float, float, float, std::uint8_t, std::uint8_t, std::uint8_t);
};

class Host {
 public:
  // Starts GLFW; the error names what failed.
  static std::expected<std::unique_ptr<Host>, std::string> create();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Opens a window; the first one is the main window, whose GL objects the others share.
  std::expected<std::unique_ptr<HostWindow>, std::string> open_window(const WindowOptions& options);

  FontSet& fonts() {
    settle_first_bake();
    return fonts_;
  }
  RepaintHandle repaint_handle() const { return RepaintHandle(repaint_); }

  // Waits until input arrives, the repaint handle is called or `timeout` passes (nothing:
  // no limit; zero: only collects what is there).
  void wait(std::optional<std::chrono::milliseconds> timeout);
  // Whether the repaint handle was called since the last call (and clears it).
  bool take_repaint_request();

  // Bakes the fonts again when needed for `zoom` (before any window's frame).
  void prepare_fonts(float zoom);
  std::uint64_t atlas_generation() const { return atlas_generation_; }

  // The seconds since GLFW started.
  double time() const;

  // Windows open now, each with its GL and toolkit context (tests watch for leaks).
  int open_windows() const { return open_windows_; }
  // The most windows open at once, as a window system that can take no more would allow
  // (further openings fail); none: no limit of the host's own.
  void limit_windows(std::optional<int> most) { window_limit_ = most; }

 private:
  Host() = default;
  friend class HostWindow;
  std::shared_ptr<RepaintState> repaint_ = std::make_shared<RepaintState>();
  FontSet fonts_;
  // The first bake runs on a thread of its own while GLFW starts and the main window's
  // GL context is made (both take far longer); everything that reads the atlas waits
  // for it here first.
  void start_first_bake();
  void settle_first_bake();
  std::thread first_bake_;
  GLFWwindow* main_ = nullptr;
  std::uint64_t atlas_generation_ = 0;
  // The atlas on the GPU: one texture of one channel for every window (their GL contexts
  // share objects), and the atlas generation it holds (0: none made).
  void upload_font_texture();
  unsigned font_texture_ = 0;
  std::uint64_t font_texture_generation_ = 0;
  // What the toolkit's renderer uploads as its own font texture when it sets itself up or
  // shuts down: 1 × 1 white. The real atlas goes up once, as above.
  ImFontAtlas renderer_stand_in_;
  void with_renderer_stand_in(ImGuiIO& io, void (*step)());
  int open_windows_ = 0;
  std::optional<int> window_limit_;
};

}  // namespace vokari::ui::host
