#pragma once
// The sound system as the program sees it: capture and render endpoints, streams of
// interleaved stereo 32-bit float samples on them, loopback capture of what other programs
// play (one process tree, or everything but one), and the sound sessions of the default
// output with a peak meter each.
//
// Streams and meters are owned by one thread: every call on one object, including its
// destruction, comes from the thread that owns it. Waits are bounded; a wait that returns
// without data is a wake-up at which the owner checks its own flags.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vokari::platform::audio {

enum class Flow : uint8_t { Capture, Render };

// One endpoint: the system's identifier and the name shown to people.
struct Endpoint {
  std::string id;
  std::string name;

  bool operator==(const Endpoint&) const = default;
};

// A failed system operation, with the system's own text.
using Error = std::string;

// One packet of captured audio. `samples` is empty for a silent packet, which stands for
// `frames` frames of silence; it stays valid until `release`.
struct CapturePacket {
  std::span<const float> samples;
  std::size_t frames = 0;
  bool silent = false;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Waits at most `timeout` for captured data; true when data may be ready.
  virtual std::expected<bool, Error> wait(std::chrono::milliseconds timeout) = 0;
  // The next packet; 0 frames when nothing more is ready. Every packet with frames is
  // followed by `release` before the next `next_packet`.
  virtual std::expected<CapturePacket, Error> next_packet() = 0;
  virtual void release() = 0;
};

class RenderStream {
 public:
  virtual ~RenderStream() = default;
  // Waits at most `timeout` for room in the device buffer; true when room may be free.
  virtual std::expected<bool, Error> wait(std::chrono::milliseconds timeout) = 0;
  // Total frames of the device buffer.
  virtual std::size_t buffer_frames() const = 0;
  // Frames that can be written now (buffer frames minus what is queued).
  virtual std::expected<std::size_t, Error> free_frames() = 0;
  // Room for `frames` frames (2 × frames samples), valid until `commit`.
  virtual std::span<float> buffer(std::size_t frames) = 0;
  // Queues the first `frames` frames of `buffer` for playing.
  virtual std::expected<void, Error> commit(std::size_t frames) = 0;
};

// What a loopback stream captures: the sound of process `pid` and its descendants, or
// (exclude) the sound of every process outside that tree.
struct LoopbackTarget {
  uint32_t pid = 0;
  bool exclude = false;
};

struct StreamFormat {
  uint32_t rate = 48'000;                     // frames per second, stereo float
  std::chrono::microseconds buffer{200'000};  // device buffer length
  std::string name;                           // stream name shown by the system
};

// One sound session of the default output: what one client of the sound system plays.
struct Session {
  uint32_t id = 0;
  uint32_t pid = 0;  // 0 when the system does not know the owner
};

class PeakMeter {
 public:
  virtual ~PeakMeter() = default;
  // The session's latest peak, 0 .. 1; nothing when the meter failed.
  virtual std::optional<float> peak() = 0;
};

// The sessions of the default output and their meters. Meters belong to the monitor that
// made them and must be destroyed before it.
class SessionMonitor {
 public:
  virtual ~SessionMonitor() = default;
  virtual std::expected<std::vector<Session>, Error> sessions() = 0;
  // A meter on one session, or nothing when it cannot be had.
  virtual std::unique_ptr<PeakMeter> meter(uint32_t session_id) = 0;
  // Passes `duration` keeping the meters fed.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

using CaptureResult = std::expected<std::unique_ptr<CaptureStream>, Error>;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Endpoints in the order the system lists them; empty on any failure. Capture lists
  // no loopback (monitor) endpoints.
  virtual std::vector<Endpoint> list_endpoints(Flow flow) = 0;
  // The system's default endpoint of that flow, if any.
  virtual std::optional<Endpoint> default_endpoint(Flow flow) = 0;
  // The sample rate the default render endpoint runs at, if it can be read.
  virtual std::optional<uint32_t> default_render_rate() = 0;

  // A stream on endpoint `id`, or on the default endpoint without one. An id that does
  // not name a present endpoint fails.
  virtual CaptureResult open_capture(const std::optional<std::string>& id, const StreamFormat& format) = 0;
  virtual std::expected<std::unique_ptr<RenderStream>, Error> open_render(const std::optional<std::string>& id,
                                                                          const StreamFormat& format) = 0;

  // Starts a loopback capture. `done` runs once, on any thread, possibly before this
  // returns; a null stream in a success means the system gave nothing.
  virtual void activate_loopback(LoopbackTarget target, const StreamFormat& format,
                                 std::move_only_function<void(CaptureResult)> done) = 0;

  virtual std::expected<std::unique_ptr<SessionMonitor>, Error> open_session_monitor() = 0;
};

// The system's sound server (PulseAudio): the server named by the environment, or the
// user's own. Every stream and monitor has a connection of its own.
std::shared_ptr<AudioSystem> pulse_audio_system();

}  // namespace vokari::platform::audio
