/*
 * Implements the audio system interface on top of the sound server. Questions about devices
 * connect, read the server's lists, pick from them and disconnect again, blocking the caller
 * meanwhile. Capture, playback, loopback and session metering are passed on to their own openers,
 * and the objects these return keep their own connections.
 */
#include <algorithm>

#include "platform/audio/audio_system.h"
#include "platform/audio/pulse_info.h"
#include "platform/audio/pulse_loop.h"
#include "platform/audio/pulse_loopback.h"
#include "platform/audio/pulse_sessions.h"
#include "platform/audio/pulse_streams.h"

namespace vokari::platform::audio {
namespace {

using pulse::DeviceInfo;

// Each question opens a short connection of its own: the answers are read rarely (when
// settings are shown or a share starts), and no state outlives the call.
class PulseAudioSystem final : public AudioSystem {
 public:
  std::vector<Endpoint> list_endpoints(Flow flow) override {
    pulse::Loop loop;
    // A server that cannot be reached gives an empty list, which the caller cannot tell from a
    // machine without devices.
    if (!loop.connect("vokari")) return {};
    auto devices = read_devices(loop, flow);
    if (!devices) return {};
    std::vector<Endpoint> out;
    // Sources include the monitors of sinks, which record what is playing and are not offered as
    // microphones.
    for (const auto& device : *devices)
      if (!device.is_monitor) out.push_back(Endpoint{device.name, device.description});
    return out;
  }

  std::optional<Endpoint> default_endpoint(Flow flow) override {
    pulse::Loop loop;
    if (!loop.connect("vokari")) return std::nullopt;
    auto defaults = read_defaults(loop);
    auto devices = read_devices(loop, flow);
    if (!defaults || !devices) return std::nullopt;
    const std::string& name = flow == Flow::Capture ? defaults->source : defaults->sink;
    // The server names its defaults by device name, so the name is what links the two answers. A
    // default missing from the list counts as no default.
    const auto it = std::ranges::find(*devices, name, &DeviceInfo::name);
    // A sink's monitor is no capture device: without a real one there is no default.
    if (it == devices->end() || it->is_monitor) return std::nullopt;
    return Endpoint{it->name, it->description};
  }

  std::optional<uint32_t> default_render_rate() override {
    pulse::Loop loop;
    if (!loop.connect("vokari")) return std::nullopt;
    auto defaults = read_defaults(loop);
    // Found through the namespace of its argument, so it needs no `pulse::` prefix here.
    auto sinks = read_sinks(loop);
    if (!defaults || !sinks) return std::nullopt;
    const auto it = std::ranges::find(*sinks, defaults->sink, &DeviceInfo::name);
    if (it == sinks->end()) return std::nullopt;
    return it->rate;
  }

  CaptureResult open_capture(const std::optional<std::string>& id, const StreamFormat& format) override {
    return pulse::open_device_capture(id, format);
  }

  std::expected<std::unique_ptr<RenderStream>, Error> open_render(const std::optional<std::string>& id,
                                                                  const StreamFormat& format) override {
    return pulse::open_device_render(id, format);
  }

  void activate_loopback(LoopbackTarget target, const StreamFormat& format,
                         std::move_only_function<void(CaptureResult)> done) override {
    // The callback runs on the calling thread before this method returns, with either the stream
    // or the error, so a caller must not hold anything the callback needs.
    done(pulse::open_loopback(target, format));
  }

  std::expected<std::unique_ptr<SessionMonitor>, Error> open_session_monitor() override {
    return pulse::open_session_monitor();
  }

 private:
  // For capture the list still contains monitors; the callers sort them out themselves.
  static std::expected<std::vector<DeviceInfo>, Error> read_devices(pulse::Loop& loop, Flow flow) {
    return flow == Flow::Capture ? pulse::read_sources(loop) : pulse::read_sinks(loop);
  }
};

}  // namespace

std::shared_ptr<AudioSystem> pulse_audio_system() { return std::make_shared<PulseAudioSystem>(); }

}  // namespace vokari::platform::audio
