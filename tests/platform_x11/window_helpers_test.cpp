// The window helpers on a private X server with a window manager: windows found by title
// among the program's own, marks and hints set on them, and the clipboard read from
// another client that owns it.

// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include "platform/x11/window_helpers.h"
#include "platform/x11/x11_windows.h"
#include "tests/support/x_display_suite.h"
#include "tests/support/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vokari::platform {
namespace {

class WindowHelpersTest : public testkit::XDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_->ok());
    target_.display = display_->name();
  }
  static std::optional<std::string> text(const testkit::XWindow& w, const char* property) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(w.display(), w.id(), XInternAtom(w.display(), property, False), 0, 64, False, AnyPropertyType,
                       &type, &format, &count, &after, &data);
    if (data == nullptr) return std::nullopt;
    std::string out(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
  }
  static bool urgent(const testkit::XWindow& w) {
    XWMHints* h = XGetWMHints(w.display(), w.id());
    const bool on = h != nullptr && (h->flags & XUrgencyHint) != 0;
    if (h != nullptr) XFree(h);
    return on;
  }
  static void set_pid(const testkit::XWindow& w, long pid) {
    XChangeProperty(w.display(), w.id(), XInternAtom(w.display(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(w.display(), False);
  }

  WindowHelperTarget target_;
};

TEST_F(WindowHelpersTest, MarksAndHintsReachOnlyTheProgramsWindowOfThatTitle) {
  testkit::XWindow own(display_->name(), "Vokari avisos", 120, 80, 0x202020);
  testkit::XWindow other(display_->name(), "Vokari avisos", 120, 80, 0x202020);
  ASSERT_TRUE(own.managed() && other.managed());
  set_pid(other, 1);  // another program's window of the same title

  auto windows = x11_window_system(display_->name());
  ASSERT_TRUE(windows);
  set_capture_exclusion("Vokari avisos", true, target_);
  EXPECT_TRUE(windows->capture_excluded(own.id())) << "the capture reads the same mark";
  EXPECT_FALSE(windows->capture_excluded(other.id()));
  set_capture_exclusion("Vokari avisos", false, target_);
  EXPECT_FALSE(windows->capture_excluded(own.id()));

  style_title_bar("Vokari avisos", target_);
  EXPECT_EQ(text(own, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_EQ(text(other, "_GTK_THEME_VARIANT"), std::nullopt);

  // Not in front: the urgency hint; a missing title does nothing.
  XSetInputFocus(other.display(), other.id(), RevertToParent, CurrentTime);
  XSync(other.display(), False);
  flash_taskbar("Vokari barra", target_);
  flash_taskbar("Vokari avisos", target_);
  EXPECT_TRUE(urgent(own));
  EXPECT_FALSE(urgent(other));
}

// By the window's own handle: the marks and hints reach that window and no other of the
// same title and process (a search by title could take either), and a handle of 0 does
// nothing.
TEST_F(WindowHelpersTest, ByHandleMarksAndHintsReachOnlyThatWindow) {
  testkit::XWindow given(display_->name(), "Vokari", 120, 80, 0x202020);
  testkit::XWindow twin(display_->name(), "Vokari", 120, 80, 0x202020);
  ASSERT_TRUE(given.managed() && twin.managed());
  const NativeWindow handle{given.id()};

  auto windows = x11_window_system(display_->name());
  ASSERT_TRUE(windows);
  set_capture_exclusion(handle, true, target_);
  EXPECT_TRUE(windows->capture_excluded(given.id()));
  EXPECT_FALSE(windows->capture_excluded(twin.id()));
  set_capture_exclusion(handle, false, target_);
  EXPECT_FALSE(windows->capture_excluded(given.id()));

  style_title_bar(handle, target_);
  EXPECT_EQ(text(given, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_EQ(text(twin, "_GTK_THEME_VARIANT"), std::nullopt);

  XSetInputFocus(twin.display(), twin.id(), RevertToParent, CurrentTime);
  XSync(twin.display(), False);
  flash_taskbar(NativeWindow{0}, target_);
  flash_taskbar(handle, target_);
  EXPECT_TRUE(urgent(given));
  EXPECT_FALSE(urgent(twin));
}

TEST_F(WindowHelpersTest, AWindowInFrontIsNotFlashed) {
  testkit::XWindow w(display_->name(), "Vokari", 120, 80, 0x202020);
  ASSERT_TRUE(w.managed());
  XSetInputFocus(w.display(), w.id(), RevertToParent, CurrentTime);
  XSync(w.display(), False);
  ASSERT_TRUE(testkit::eventually([&] {
    Window f;
    int revert;
    XGetInputFocus(w.display(), &f, &revert);
    return f == w.id();
  }));
  flash_taskbar("Vokari", target_);
  EXPECT_FALSE(urgent(w));
}

// Another client owning the clipboard with `bytes` as its UTF-8 text. It answers requests
// only `late` after it took the clipboard (a program that hangs for that long), and never
// when it ends first.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string bytes,
                 std::chrono::milliseconds late = std::chrono::milliseconds(0))
      : bytes_(std::move(bytes)), answer_from_(std::chrono::steady_clock::now() + late) {
    d_ = XOpenDisplay(display.c_str());
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }

 private:
  void serve() {
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    std::vector<XSelectionRequestEvent> waiting;
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) waiting.push_back(e.xselectionrequest);
      }
      if (std::chrono::steady_clock::now() < answer_from_) continue;
      for (const XSelectionRequestEvent& r : waiting) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == utf8) {
          XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<int>(bytes_.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d_, r.requestor, False, 0, &reply);
      }
      waiting.clear();
      XFlush(d_);
    }
  }
  std::string bytes_;
  std::chrono::steady_clock::time_point answer_from_;
  Display* d_;
  Window w_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(WindowHelpersTest, ClipboardTextUpToFiveHundredElevenUnits) {
  std::string emoji_end(509, 'a');
  emoji_end += "\xF0\x9F\x98\x80";  // one character, two units: 511 in all
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"511 characters", std::string(511, 'x'), std::string(511, 'x')},
      {"512 characters", std::string(512, 'x'), std::nullopt},
      {"a character of two units counts twice", emoji_end, emoji_end},
      {"one more unit is too many", "a" + emoji_end, std::nullopt},
      {"text ends at its NUL", std::string("hola\0", 5) + std::string(3000, 'x'), "hola"},
      {"accents are one unit each", std::string(500, 'a') + "ñññ", std::string(500, 'a') + "ñññ"},
      {"longer than a read", std::string(5000, 'x'), std::nullopt},
      {"malformed UTF-8", "ab\xC3", std::nullopt},
      {"empty", "", ""},
  };
  // These owners answer at once; the read waits for them as long as a busy machine needs.
  WindowHelperTarget patient = target_;
  patient.answer_wait = std::chrono::seconds(60);
  for (const auto& c : cases) {
    ClipboardOwner owner(display_->name(), c.bytes);
    EXPECT_EQ(read_clipboard_text(patient), c.text) << c.what;
  }
}

TEST_F(WindowHelpersTest, NoClipboardOwnerNoText) {
  Display* d = XOpenDisplay(display_->name().c_str());
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_EQ(read_clipboard_text(target_), std::nullopt);
}

// An owner that does not answer (a hung program) gives no text once the read's second is
// over. A read that waited without end would get the answer sent after 10 s and fail here.
TEST_F(WindowHelpersTest, AnOwnerThatDoesNotAnswerGivesNoText) {
  ClipboardOwner owner(display_->name(), "vokari://tarde", std::chrono::seconds(10));
  EXPECT_EQ(read_clipboard_text(target_), std::nullopt);
}

}  // namespace
}  // namespace vokari::platform
