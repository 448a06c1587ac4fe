#pragma once
// Files dragged onto a window from other programs (the X drag-and-drop protocol, XDND).
// The window's own toolkit reports drops only; this target also reports the hover. It
// works through a helper window on a connection of its own: the window's XdndProxy
// names the helper, so sources talk to the helper, which answers the hover (XdndStatus),
// asks for the dropped list as text/uri-list and confirms the drop (XdndFinished).
//
// A drop is outside input: only file URIs of this computer become paths (percent-decoded,
// absolute, without NUL), only regular files are kept, and at most `kMaxDroppedFiles` per
// drop; the rest are counted, not kept.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vokari::platform::x11 {

inline constexpr std::size_t kMaxDroppedFiles = 100;
// The largest dropped list read, in bytes.
inline constexpr std::size_t kMaxUriListBytes = 8u << 20;

// The local paths a text/uri-list names, in order: "file:" URIs whose host is empty,
// "localhost" or `host_name`, percent-decoded. Other schemes and hosts, comments, a bad
// escape, a NUL and a relative path are left out.
std::vector<std::filesystem::path> local_paths(std::string_view uri_list, std::string_view host_name);

// The regular files (links followed) among `paths`, the first `kMaxDroppedFiles` of them;
// `left_out` counts the paths after the last one kept that were not looked at.
struct DroppedFiles {
  std::vector<std::filesystem::path> paths;
  std::size_t left_out = 0;
};
DroppedFiles regular_files(const std::vector<std::filesystem::path>& paths);

class XdndTarget {
 public:
  // What happened since the last `take`: whether files hover over the window now, and
  // the files dropped (with the count of those left out).
  struct Report {
    bool hovering = false;
    std::vector<std::filesystem::path> dropped;
    std::size_t left_out = 0;
  };

  // Makes `window` (on `display`; the environment's without a name) a drop target. `wake`
  // is called from the target's own thread after every change, without any lock held.
  static std::expected<std::unique_ptr<XdndTarget>, std::string> create(const std::optional<std::string>& display,
                                                                        std::uint64_t window,
                                                                        std::function<void()> wake);
  ~XdndTarget();
  XdndTarget(const XdndTarget&) = delete;
  XdndTarget& operator=(const XdndTarget&) = delete;

  Report take();
  // The helper window sources talk to.
  std::uint64_t helper() const;

  struct State;

 private:
  explicit XdndTarget(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vokari::platform::x11
