#pragma once
// Fakes of the links a feature of the engine reaches beyond its record: what it sends to
// the others is kept as handed over (before any sealing), what it tells the other features
// and each switch of the microphone are recorded.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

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

inline PersonKey key_of(std::uint8_t b) {
  PersonKey k{};
  k.fill(b);
  return k;
}

}  // namespace vokari::testkit
