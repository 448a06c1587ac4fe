#pragma once
// Small value types shared by the whole room model: the kinds and codes of tracks and
// packets, and the server ids, each a text in a type of its own.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vokari::room {

enum class TrackKind : std::uint8_t { Audio = 0, Video = 1 };
enum class TrackSource : std::uint8_t {
  Unknown = 0,
  Camera = 1,
  Microphone = 2,
  ScreenShare = 3,
  ScreenShareAudio = 4
};
enum class EncryptionType : std::uint8_t { None = 0, Gcm = 1, Custom = 2 };
enum class VideoQuality : std::int32_t { Low = 0, Medium = 1, High = 2, Off = 3 };
enum class DataPacketKind : std::uint8_t { Lossy = 0, Reliable = 1 };

std::string_view to_string(TrackKind kind);
std::string_view to_string(TrackSource source);
std::string_view to_string(EncryptionType type);
// "Low", "Medium", "High", "Off"
std::string_view to_string(VideoQuality quality);
std::string_view to_string(DataPacketKind kind);

// Server codes: source 0 to 4 as they are, anything else Unknown; encryption 1 Gcm,
// 2 Custom, anything else None.
TrackSource track_source_from_code(int code);
EncryptionType encryption_type_from_code(int code);

// A simulcast layer's quality from its rid: "q" (or an empty rid) Low, "h" Medium, any
// other rid High.
VideoQuality quality_from_rid(std::string_view rid);

// The codes of a server list that lie in 0 to `highest`, in their order.
template <class Code>
std::vector<Code> codes_in_range(const auto& list, int highest) {
  std::vector<Code> kept;
  for (int code : list)
    if (code >= 0 && code <= highest) kept.push_back(static_cast<Code>(code));
  return kept;
}

// A server id: a text that is at least three characters long and begins with the prefix
// of its kind. `parse` refuses anything else.
template <class Tag>
class Sid {
 public:
  static std::optional<Sid> parse(std::string_view text) {
    if (text.size() < 3 || !text.starts_with(Tag::prefix)) return std::nullopt;
    return Sid(std::string(text));
  }
  const std::string& str() const { return text_; }
  bool operator==(const Sid&) const = default;
  auto operator<=>(const Sid&) const = default;

 private:
  explicit Sid(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ParticipantSidTag {
  static constexpr std::string_view prefix = "PA_";
};
struct TrackSidTag {
  static constexpr std::string_view prefix = "TR_";
};
struct RoomSidTag {
  static constexpr std::string_view prefix = "RM_";
};
using ParticipantSid = Sid<ParticipantSidTag>;
using TrackSid = Sid<TrackSidTag>;
using RoomSid = Sid<RoomSidTag>;

// The sid of a local track before the server's record of it has arrived.
inline constexpr std::string_view kUnknownTrackSid = "TR_unknown";

}  // namespace vokari::room
