#pragma once
// Push-to-talk's keys as the display server sees them right now: Control (either one)
// and Space held down together. Reads through its own connection to the display, used by
// one thread at a time.

#include <memory>
#include <string>

namespace vokari::platform::audio {

class PushToTalkKeyReader {
 public:
  // A reader on the display named by `display` (the environment's when empty); nothing
  // when the display cannot be opened.
  static std::unique_ptr<PushToTalkKeyReader> open(const std::string& display = {});
  ~PushToTalkKeyReader();
  PushToTalkKeyReader(const PushToTalkKeyReader&) = delete;
  PushToTalkKeyReader& operator=(const PushToTalkKeyReader&) = delete;

  bool held();

 private:
  struct State;
  explicit PushToTalkKeyReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vokari::platform::audio
