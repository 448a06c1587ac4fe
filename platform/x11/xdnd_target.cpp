/*
 * Turns the drag messages that reach a helper window into a report of hovering and dropped files.
 * `create` sets up the X properties and starts one thread for the event loop; from then on only
 * that thread uses the X connection, until the destructor has joined it. A drag runs through enter
 * and position to leave or drop. A drop requests the selection, whose reply goes through
 * `local_paths` and `regular_files` into the report. That report is shared with the caller under
 * `mutex`, and `take` collects it.
 */
#include "platform/x11/xdnd_target.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/x11/x11_util.h"

namespace vokari::platform::x11 {

namespace {

// The size test comes first because std::equal takes its length from `a` alone and would read past
// a shorter `b`.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 0x7F can be,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of one URI, or none.
std::optional<std::string> file_path(std::string_view uri, std::string_view host_name) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !same_text_ignoring_case(uri.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  // A query or fragment is not part of the path.
  uri = uri.substr(0, std::min(uri.find('?'), uri.find('#')));
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    // With an empty `host_name`, as when the lookup failed, only an empty host or "localhost"
    // passes.
    if (!host.empty() && !same_text_ignoring_case(host, "localhost") &&
        (host_name.empty() || !same_text_ignoring_case(host, host_name))) {
      return std::nullopt;
    }
    uri.remove_prefix(slash);
  }
  if (!uri.starts_with('/')) return std::nullopt;
  std::string out;
  out.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "/a%4" the escape is at 2 and the size is 4, so
      // it is refused, while "/%41" passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= uri.size()) return std::nullopt;
      const int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%00" is refused like a raw NUL; otherwise the C string given to
    // `stat` would end early and name another file.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string own_host_name() {
  char buffer[256] = {};
  // One byte is held back so that the zero-filled buffer stays terminated even if a long name is
  // cut.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace

std::vector<std::filesystem::path> local_paths(std::string_view list, std::string_view host_name) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line without a newline leaves an empty list, which ends the loop.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    if (auto path = file_path(line, host_name)) out.emplace_back(std::move(*path));
  }
  return out;
}

DroppedFiles regular_files(const std::vector<std::filesystem::path>& paths) {
  DroppedFiles out;
  std::size_t i = 0;
  // The loop stops at the hundredth kept file, not the hundredth path. With 150 paths of which 3
  // among the first 103 are directories, it ends at i = 103 and `left_out` is 47; the 3
  // directories are not counted.
  for (; i < paths.size() && out.paths.size() < kMaxDroppedFiles; ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.paths.push_back(paths[i]);
  }
  out.left_out = paths.size() - i;
  return out;
}

// Everything the event thread needs. It lives on the heap at a fixed address, since the thread
// holds a raw pointer to it. Only `report` is guarded by `mutex`; the drag fields belong to the
// event thread.
struct XdndTarget::State {
  DisplayPtr display;
  Window window = 0;
  Window helper = 0;
  // The two ends of a pipe; a byte written to it gets the event thread out of its endless `poll`.
  int stop_read = -1, stop_write = -1;
  std::function<void()> wake;
  std::string host_name;
  std::thread thread;

  Atom aware{}, proxy{}, enter{}, position{}, status{}, leave{}, drop{}, finished{}, selection{}, type_list{},
      uri_list{}, action_copy{}, property{};

  // The drag in progress (the event thread's own).
  Window source = 0;
  Window target = 0;  // the window the source aimed at
  bool acceptable = false;
  bool converting = false;

  std::mutex mutex;
  XdndTarget::Report report;

  // Also runs for a half-built state when `create` fails, so each resource is tested first. The
  // thread must be joined before the X calls below, because it uses the same connection without a
  // lock.
  ~State() {
    if (thread.joinable()) {
      const char b = 1;
      [[maybe_unused]] auto n = ::write(stop_write, &b, 1);
      thread.join();
    }
    if (display) {
      XDeleteProperty(display.get(), window, proxy);
      if (helper != 0) XDestroyWindow(display.get(), helper);
      XSync(display.get(), False);
    }
    if (stop_read >= 0) ::close(stop_read);
    if (stop_write >= 0) ::close(stop_write);
  }

  // Applies `change` under the lock and calls `wake` after releasing it, so `wake` may itself call
  // `take` without deadlocking on the non-recursive mutex.
  void publish(auto&& change) {
    {
      std::lock_guard lock(mutex);
      change(report);
    }
    if (wake) wake();
  }

  // Sends one XDND answer. Format 32 data travels as five longs in Xlib, whatever the size of a
  // long, and with an empty event mask the message goes to the client that created `to`.
  void send(Window to, Atom type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = display.get();
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
    XSendEvent(display.get(), to, False, NoEventMask, &e);
    XFlush(display.get());
  }

  // An enter message carries up to three types inline in l[2] to l[4]. If bit 0 of l[1] is set
  // there are more, and the full list is read from the XdndTypeList property of `source`, so
  // `source` must be set before the call.
  bool offers_uri_list(const XClientMessageEvent& m) {
    if ((m.data.l[1] & 1) == 0) {
      for (int i = 2; i < 5; ++i) {
        if (static_cast<Atom>(m.data.l[i]) == uri_list) return true;
      }
      return false;
    }
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display.get(), source, type_list, 0, 1024, False, XA_ATOM, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (actual == XA_ATOM && format == 32) {
        // Xlib returns format 32 properties as an array of longs, which is why the data can be
        // read as Atoms of the same width.
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, uri_list) != atoms + count;
      }
      XFree(data);
    }
    return found;
  }

  // Ends the drag: tells the source the outcome, if there is one, and resets the drag fields so
  // that a later selection reply is ignored.
  void finish(bool accepted) {
    if (source != 0)
      send(source, finished,
           {static_cast<long>(target), accepted ? 1 : 0, accepted ? static_cast<long>(action_copy) : 0, 0, 0});
    source = 0;
    acceptable = false;
    converting = false;
  }

  // Steps through the drag. Position, leave and drop count only when they come from the window
  // that sent the last enter, so messages left over from another drag change nothing.
  void on_message(const XClientMessageEvent& m) {
    const Window from = static_cast<Window>(m.data.l[0]);
    if (m.message_type == enter) {
      source = from;
      target = m.window;
      converting = false;
      acceptable = offers_uri_list(m);
    } else if (m.message_type == position) {
      if (from != source) return;
      // Reported before the answer, so the window knows of the hover once the source does.
      const bool hover = acceptable;
      publish([&](Report& r) { r.hovering = hover; });
      // Bit 0 means the drop would be accepted, bit 1 that position messages are still wanted: 3
      // accepts, 2 refuses but keeps listening. The zero rectangle sets no area in which the
      // source may stay silent.
      send(source, status,
           {static_cast<long>(target), acceptable ? 3 : 2, 0, 0, acceptable ? static_cast<long>(action_copy) : 0});
    } else if (m.message_type == leave) {
      if (from != source) return;
      source = 0;
      acceptable = false;
      publish([](Report& r) { r.hovering = false; });
    } else if (m.message_type == drop) {
      if (from != source) return;
      publish([](Report& r) { r.hovering = false; });
      if (!acceptable) {
        finish(false);
        return;
      }
      converting = true;
      // The reply arrives later as a SelectionNotify on the helper; the drop's own timestamp tells
      // the owner which selection is meant.
      XConvertSelection(display.get(), selection, uri_list, property, helper, static_cast<Time>(m.data.l[2]));
      XFlush(display.get());
    }
  }

  // Handles the reply to the conversion. The list is read before `finish`, because the source may
  // discard its data once it has been told the drop is over.
  void on_selection(const XSelectionEvent& s) {
    if (!converting || s.requestor != helper || s.selection != selection) return;
    // No property means the owner could not deliver the list.
    if (s.property == 0) {
      finish(false);
      return;
    }
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string list;
    // Xlib counts the length in units of 4 bytes: 8 MiB / 4 = 2097152.
    const long longs = static_cast<long>(kMaxUriListBytes / 4);
    if (XGetWindowProperty(display.get(), helper, property, 0, longs, True, AnyPropertyType, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (format == 8 && actual == uri_list) list.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    // The read deletes the property only when nothing remained unread, so a longer list has to be
    // removed here.
    XDeleteProperty(display.get(), helper, property);
    DroppedFiles files = regular_files(local_paths(list, host_name));
    finish(!files.paths.empty());
    publish([&](Report& r) {
      for (auto& p : files.paths) r.dropped.push_back(std::move(p));
      r.left_out += files.left_out;
    });
  }

  void run() {
    Display* d = display.get();
    const int fd = ConnectionNumber(d);
    while (true) {
      // The queue is drained before polling, since events Xlib has already read no longer make the
      // socket readable and would wait for the next one.
      while (XPending(d) > 0) {
        XEvent e{};
        XNextEvent(d, &e);
        if (e.type == ClientMessage) on_message(e.xclient);
        if (e.type == SelectionNotify) on_selection(e.xselection);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
      // An interrupted poll leaves `revents` at zero, so the loop simply goes round again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }
};

XdndTarget::XdndTarget(std::unique_ptr<State> state) : state_(std::move(state)) {}
XdndTarget::~XdndTarget() = default;

std::expected<std::unique_ptr<XdndTarget>, std::string> XdndTarget::create(const std::optional<std::string>& display,
                                                                           std::uint64_t window,
                                                                           std::function<void()> wake) {
  auto s = std::make_unique<State>();
  s->display = open_display(display);
  if (!s->display) return std::unexpected("no se pudo abrir la pantalla");
  Display* d = s->display.get();
  s->window = static_cast<Window>(window);
  s->wake = std::move(wake);
  s->host_name = own_host_name();
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  s->aware = atom("XdndAware");
  s->proxy = atom("XdndProxy");
  s->enter = atom("XdndEnter");
  s->position = atom("XdndPosition");
  s->status = atom("XdndStatus");
  s->leave = atom("XdndLeave");
  s->drop = atom("XdndDrop");
  s->finished = atom("XdndFinished");
  s->selection = atom("XdndSelection");
  s->type_list = atom("XdndTypeList");
  s->uri_list = atom("text/uri-list");
  s->action_copy = atom("XdndActionCopy");
  s->property = atom("VOKARI_SOLTAR");

  s->helper = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  if (s->helper == 0) return std::unexpected("no se pudo crear la ventana de soltar");
  const long version = 5;
  XChangeProperty(d, s->helper, s->aware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&version), 1);
  // Kept in a long because Xlib reads format 32 property data as longs.
  const long helper = static_cast<long>(s->helper);
  // The helper names itself as proxy too: XDND sources check this to tell a live proxy from a
  // stale property left on the window.
  for (Window w : {s->helper, s->window}) {
    XChangeProperty(d, w, s->proxy, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&helper), 1);
  }
  XSync(d, False);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("no se pudo crear la tubería");
  s->stop_read = fds[0];
  s->stop_write = fds[1];
  State* raw = s.get();
  // Started last, when every field the thread reads is set; moving the unique_ptr afterwards does
  // not move the State.
  s->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<XdndTarget>(new XdndTarget(std::move(s)));
}

// Hands over the files and their count once, but leaves `hovering` as it is, since that is a
// current state and not an event.
XdndTarget::Report XdndTarget::take() {
  std::lock_guard lock(state_->mutex);
  Report out;
  out.hovering = state_->report.hovering;
  out.dropped = std::move(state_->report.dropped);
  out.left_out = state_->report.left_out;
  state_->report.dropped.clear();
  state_->report.left_out = 0;
  return out;
}

std::uint64_t XdndTarget::helper() const { return state_->helper; }

}  // namespace vokari::platform::x11
