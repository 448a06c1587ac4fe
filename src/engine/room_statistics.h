#pragma once
// The media room as the statistics pass sees it: statistics requests for the user's own
// video tracks and for each remote participant's tracks, and the minimum playout delay of
// a person's shared-sound track. The media-room session provides it while a room is
// connected; the pass itself only reads records and sets delays through it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "media/stats/stats.h"
#include "src/engine/call_event.h"
#include "utils/async/clock.h"

namespace vokari::engine {

// The answer to one statistics request: the records of the media library's report, in
// report order, or why there are none.
using StatsReply = std::expected<std::vector<stats::RtcStats>, std::string>;
// One statistics request of one track, made when called.
using StatsRequest = std::function<boost::asio::awaitable<StatsReply>()>;

// One publication of a remote participant that has a track.
struct RemoteTrackRequest {
  bool shared_sound = false;  // the publication's source is screen-share audio
  StatsRequest request;
};

struct RemoteParticipantRequests {
  std::string identity;  // the participant's media-room identity
  std::vector<RemoteTrackRequest> tracks;
};

class RoomStatistics {
 public:
  virtual ~RoomStatistics() = default;
  // One request per publication of the local participant whose track is a video track.
  virtual std::vector<StatsRequest> local_video_requests() = 0;
  // The remote participants in the room's order, each with its publications' requests.
  virtual std::vector<RemoteParticipantRequests> remote_requests() = 0;
  // Sets the minimum jitter-buffer delay of the person's shared-sound track, when they
  // have one.
  virtual void set_shared_sound_minimum_delay(const PersonKey& person, double seconds) = 0;
};

// The sending side's counters at the previous pass; the engine's start before the first.
struct SendBaseline {
  std::uint64_t bytes_sent = 0;
  std::uint32_t frames_encoded = 0;
  std::optional<rt::MonoTime> instant;
};

// The statistics pass's own state inside the engine (call_statistics.h).
struct StatisticsRecord {
  // Passes run so far (every 20th tick).
  std::uint64_t passes = 0;
  // The connected media room's statistics, set on connect and dropped with the room.
  std::shared_ptr<RoomStatistics> room;
  // The sending side's baselines, which live as long as the engine.
  SendBaseline send_baseline;
};

}  // namespace vokari::engine
