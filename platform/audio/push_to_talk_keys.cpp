/*
 * Tells whether the push-to-talk keys are down by asking the X server for the state of the whole
 * keyboard, so it works whichever window has the focus.
 */
#include "platform/audio/push_to_talk_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vokari::platform::audio {

struct PushToTalkKeyReader::State {
  Display* display = nullptr;
  KeyCode control_left = 0, control_right = 0, space = 0;
  ~State() {
    if (display) XCloseDisplay(display);
  }
};

std::unique_ptr<PushToTalkKeyReader> PushToTalkKeyReader::open(const std::string& display) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!state->display) return nullptr;
  // Key codes are looked up once, here; a key the keyboard layout lacks gets code 0.
  state->control_left = XKeysymToKeycode(state->display, XK_Control_L);
  state->control_right = XKeysymToKeycode(state->display, XK_Control_R);
  state->space = XKeysymToKeycode(state->display, XK_space);
  return std::unique_ptr<PushToTalkKeyReader>(new PushToTalkKeyReader(std::move(state)));
}

PushToTalkKeyReader::PushToTalkKeyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because `State` must be complete where its owner is destroyed.
PushToTalkKeyReader::~PushToTalkKeyReader() = default;

bool PushToTalkKeyReader::held() {
  char keys[32] = {};
  XQueryKeymap(state_->display, keys);
  // The map has one bit per key code: code 65 is bit 1 of byte 8. Code 0 stands for a missing key
  // and never counts as down.
  auto down = [&](KeyCode code) { return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0; };
  return (down(state_->control_left) || down(state_->control_right)) && down(state_->space);
}

}  // namespace vokari::platform::audio
