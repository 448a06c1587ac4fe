#pragma once
// Fakes of the links a feature of the engine reaches beyond its record: what it sends to
// the others is kept as handed over (before any sealing), what it tells the other features,
// each switch of the microphone and each input injected are recorded.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/input/remote_input.h"
#include "src/engine/feature_links.h"

namespace vokari::testkit {

using namespace engine;

struct SentMessage {
  std::optional<PersonKey> to;
  proto::RoomControl message;
  std::uint64_t chat_line = 0;
};

class RecordingLinks final : public PeerSender, public NoticeTeller, public MicrophoneSwitch {
 public:
  void send(const std::optional<PersonKey>& to, proto::RoomControl message, std::uint64_t chat_line) override {
    sent.push_back({to, std::move(message), chat_line});
  }
  void tell(const EngineNotice& notice) override { told.push_back(notice.index()); }
  void set_open(bool open) override { microphone.push_back(open); }

  std::vector<SentMessage> sent;
  // The kinds of the notices told, by their place in `EngineNotice`.
  std::vector<std::size_t> told;
  // Each switch of the microphone: open or not.
  std::vector<bool> microphone;
};

// What the release cases of remote control start from, once mouse and keyboard are granted:
// a button and a key held, and another key pressed and let go already.
inline std::vector<proto::Input> held_input_presses() {
  return {proto::Input{proto::MouseButton{proto::MouseButtonKind::Left, true}},
          proto::Input{proto::Key{42, false, true}}, proto::Input{proto::Key{29, true, true}},
          proto::Input{proto::Key{29, true, false}}};
}
// What letting go of that held input injects.
inline std::vector<platform::InputEvent> held_input_released() {
  return {platform::ButtonEvent{platform::PointerButton::Left, false}, platform::KeyEvent{42, false, false}};
}

struct Injected {
  platform::InputEvent input;
  platform::ScreenRect area;
  std::optional<std::uint64_t> window;
};

// Called on the injector's thread; the test reads it after flush_remote_input.
class RecordingInjector final : public platform::InputInjector {
 public:
  bool inject_input(const platform::InputEvent& input, const platform::ScreenRect& area,
                    const platform::InputScope& scope) override {
    seen.push_back({input, area, scope.window});
    return true;
  }
  void release_all() override { ++releases_of_all; }
  std::vector<platform::InputEvent> inputs() const {
    std::vector<platform::InputEvent> out;
    for (const auto& i : seen) out.push_back(i.input);
    return out;
  }
  std::vector<Injected> seen;
  int releases_of_all = 0;
};

inline PersonKey key_of(std::uint8_t b) {
  PersonKey k{};
  k.fill(b);
  return k;
}

}  // namespace vokari::testkit
