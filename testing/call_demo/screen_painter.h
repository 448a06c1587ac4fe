#pragma once
// A picture to share and the way to read what arrived: eight vertical colour bars over the
// top three quarters of a window and a block that moves along the bottom quarter, painted
// on an X display by a thread of its own; and the latest received screen frame of a
// person as R, G, B, A bytes, for comparing with the bars.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/screen_picture.h"

// Xlib's macros (None, Status, ...) clash with names in the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vokari::testkit {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// White, yellow, cyan, green, magenta, red, blue, black.
inline const std::vector<Rgb>& bar_colours() {
  static const std::vector<Rgb> bars = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  return bars;
}
inline constexpr Rgb kBlockColour{255, 128, 0};

// Where bar `i` of a picture `width` x `height` can be sampled: the middle of the bar, a
// quarter of the way down (far from the moving block and from the bars' edges).
inline std::pair<uint32_t, uint32_t> bar_sample_point(std::size_t i, uint32_t width, uint32_t height) {
  const uint32_t bar = width / static_cast<uint32_t>(bar_colours().size());
  return {static_cast<uint32_t>(i) * bar + bar / 2, height / 4};
}

// Paints the bars and the moving block on a window of the display, 30 times a second,
// until destroyed. Without a window of its own to paint on (`target` 0) it makes an
// undecorated window that covers the whole screen.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display, unsigned long target = 0) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    XInitThreads();
    const int screen = DefaultScreen(d_);
    if (target == 0) {
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = BlackPixel(d_, screen);
      window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(DisplayWidth(d_, screen)),
                              static_cast<unsigned>(DisplayHeight(d_, screen)), 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
      XMapRaised(d_, window_);
      own_ = true;
    } else {
      window_ = target;
    }
    gc_ = XCreateGC(d_, window_, 0, nullptr);
    paint(0);
    XSync(d_, False);
    thread_ = std::thread([this] {
      for (uint32_t step = 1; !stop_.load(); ++step) {
        paint(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~ScreenPainter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ == nullptr) return;
    XFreeGC(d_, gc_);
    if (own_) XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  bool ok() const { return d_ != nullptr; }
  unsigned long window() const { return window_; }

 private:
  static unsigned long pixel(Rgb c) { return (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b; }

  void paint(uint32_t step) {
    std::lock_guard lock(mutex_);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d_, window_, &attrs) == 0) return;
    const auto width = static_cast<uint32_t>(attrs.width);
    const auto height = static_cast<uint32_t>(attrs.height);
    const auto& bars = bar_colours();
    const uint32_t bar = width / static_cast<uint32_t>(bars.size());
    const uint32_t band = height * 3 / 4;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      XSetForeground(d_, gc_, pixel(bars[i]));
      const uint32_t x = static_cast<uint32_t>(i) * bar;
      const uint32_t w = i + 1 == bars.size() ? width - x : bar;
      XFillRectangle(d_, window_, gc_, static_cast<int>(x), 0, w, band);
    }
    XSetForeground(d_, gc_, pixel({64, 64, 64}));
    XFillRectangle(d_, window_, gc_, 0, static_cast<int>(band), width, height - band);
    const uint32_t side = std::max<uint32_t>((height - band) / 2, 2);
    const uint32_t x = (step * 8) % std::max<uint32_t>(width - side, 1);
    XSetForeground(d_, gc_, pixel(kBlockColour));
    XFillRectangle(d_, window_, gc_, static_cast<int>(x), static_cast<int>(band + side / 2), side, side);
    XFlush(d_);
  }

  Display* d_;
  unsigned long window_ = 0;
  bool own_ = false;
  GC gc_{};
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A received screen frame as R, G, B, A bytes.
struct RgbaPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  Rgb at(uint32_t x, uint32_t y) const {
    const std::size_t o = (std::size_t{y} * width + x) * 4;
    return {pixels[o], pixels[o + 1], pixels[o + 2]};
  }
};

// The frame the window would draw now: the latest one in the person's frame slot.
inline std::optional<RgbaPicture> latest_frame(const std::shared_ptr<engine::ScreenFrameSlot>& slot) {
  if (!slot) return std::nullopt;
  RgbaPicture out;
  std::lock_guard lock(slot->mutex);
  if (!slot->frame) return std::nullopt;
  const engine::PictureLayout layout = slot->frame->layout();
  out.width = layout.width;
  out.height = layout.height;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  slot->frame->write_rgba(out.pixels, out.width * 4);
  return out;
}

// How many of the bars show their colour within `tolerance` per channel.
inline std::size_t bars_seen(const RgbaPicture& picture, int tolerance) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < bar_colours().size(); ++i) {
    const auto [x, y] = bar_sample_point(i, picture.width, picture.height);
    const Rgb got = picture.at(x, y);
    const Rgb want = bar_colours()[i];
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
      ++seen;
  }
  return seen;
}

}  // namespace vokari::testkit
