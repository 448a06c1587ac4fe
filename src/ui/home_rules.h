#pragma once
// The decisions of the home screen and the settings pages that need no window: the
// layout's columns, the clipboard seeding of the invitation field, whether an invitation
// field's text is a link (checked once per change), the microphone preview, and the
// texts of the device choosers with their loopback warning.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/proto/keys.h"
#include "src/wasapi/endpoints.h"

namespace vokari::ui {

// The home screen's columns in a central area from (left, top) to (right, bottom).
struct HomeLayout {
  float half = 0;    // half the width; the divide is at left + half
  float middle = 0;  // the vertical middle
  float c = 0;       // column width: half × 0.72 within 300 .. 460
  float x0 = 0;      // left column
  float x1 = 0;      // right column
  float y0 = 0;      // the name field's top
  float y1 = 0;      // the microphone block's top
};
HomeLayout home_layout(float left, float top, float right, float bottom);

// Whether `text` is an invitation link; the secret read from it is wiped at once.
bool invite_link_parses(std::string_view text, const proto::LinkHosts& hosts);

// Whether the invitation field holds a link, parsed again only when its text changed.
class LinkCheck {
 public:
  using Parser = std::function<bool(std::string_view)>;
  explicit LinkCheck(Parser parse = {}) : parse_(std::move(parse)) {}
  // `changed`: the field's text is not the one last checked.
  bool valid(std::string_view text, bool changed);
  // The text was set from outside the field (the clipboard, the start).
  void forget() { known_.reset(); }

 private:
  Parser parse_;
  std::optional<bool> known_;
};

// The clipboard rule of the home screen's first run: an empty field takes the clipboard's
// text, trimmed, when it is an invitation link. `read_clipboard` is asked only for an
// empty field. Whether the field was filled.
bool seed_link_from_clipboard(std::string& link_input,
                              const std::function<std::optional<std::string>()>& read_clipboard,
                              const LinkCheck::Parser& parses);

// SetMicPreview's value when the wanted preview differs from the last one sent (which then
// takes it); nothing to send otherwise.
std::optional<bool> mic_preview_change(bool wanted, bool& sent);

// The default row of a chooser: "<name> (sistema)", or "El del sistema" when the default
// device's name is not known.
std::string default_device_row(std::string_view default_name);

// What a chooser shows: the chosen device's name while it is listed, else the default row.
std::string shown_device_text(std::span<const wasapi::AudioDevice> devices, const std::optional<std::string>& chosen,
                              std::string_view default_row);

// A microphone name that sounds like the computer's own output ("Stereo Mix", "Monitor of
// …", a virtual cable): compared in Unicode lower case.
bool looks_like_loopback(std::string_view name);

}  // namespace vokari::ui
