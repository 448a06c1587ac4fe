/*
 * Works out the home screen's geometry and small decisions from plain arguments, without drawing
 * or sending anything. State that lasts between frames stays with the caller, except the answer
 * `LinkCheck` remembers.
 */
#include "src/ui/home_rules.h"

#include <algorithm>
#include <array>

#include "src/ui/settings.h"
#include "src/ui/text.h"

namespace vokari::ui {

HomeLayout home_layout(float left, float top, float right, float bottom) {
  HomeLayout l;
  l.half = (right - left) / 2;
  l.middle = (top + bottom) / 2;
  // In a window 1000 wide, half is 500 and c is 360, so the columns start at 70 and 570; at 1280,
  // 460.8 is cut to 460.
  l.c = std::clamp(l.half * 0.72f, 300.0f, 460.0f);
  l.x0 = left + (l.half - l.c) / 2;
  l.x1 = left + l.half + (l.half - l.c) / 2;
  l.y0 = l.middle - 96.0f;
  l.y1 = l.middle - 90.0f;
  return l;
}

bool invite_link_parses(std::string_view text, const proto::LinkHosts& hosts) {
  auto link = proto::parse_invite_link(text, hosts);
  if (!link) return false;
  proto::zeroize_key(link->secret);
  return true;
}

bool LinkCheck::valid(std::string_view text, bool changed) {
  // After `forget` the empty answer forces a parse; with no parser the answer is false.
  if (changed || !known_) known_ = parse_ && parse_(text);
  return *known_;
}

bool seed_link_from_clipboard(std::string& link_input,
                              const std::function<std::optional<std::string>()>& read_clipboard,
                              const LinkCheck::Parser& parses) {
  if (!link_input.empty() || !read_clipboard) return false;
  const std::optional<std::string> text = read_clipboard();
  if (!text || !parses || !parses(*text)) return false;
  // The parser saw the text untrimmed; only the stored copy is trimmed.
  link_input = trim_unicode_space(*text);
  return true;
}

std::optional<bool> mic_preview_change(bool wanted, bool& sent) {
  if (wanted == sent) return std::nullopt;
  // Recorded at once, so the caller must send the returned value: the next call returns nothing.
  sent = wanted;
  return wanted;
}

std::string default_device_row(std::string_view default_name) {
  if (default_name.empty()) return "El del sistema";
  return std::string(default_name) + " (sistema)";
}

std::string shown_device_text(std::span<const wasapi::AudioDevice> devices, const std::optional<std::string>& chosen,
                              std::string_view default_row) {
  if (chosen) {
    // A chosen device that has been unplugged falls through to the default row.
    for (const auto& d : devices)
      if (d.id == *chosen) return d.name;
  }
  return std::string(default_row);
}

bool looks_like_loopback(std::string_view name) {
  // Entries must be lower case, as the name is lowered first. The space in "vac " keeps "vacuum"
  // from matching.
  static constexpr std::array<std::string_view, 12> kNames = {
      "stereo mix",   "mezcla estéreo", "mezcla estereo", "what u hear", "wave out",      "loopback",
      "cable output", "voicemeeter",    "vb-audio",       "vac ",        "virtual audio", "monitor of"};
  const std::string lower = lower_case(name);
  return std::ranges::any_of(kNames, [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

}  // namespace vokari::ui
