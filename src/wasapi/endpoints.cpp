/*
 * Turns the platform's audio system into the calls that the settings and the device threads use.
 * The choice getters return copies taken under a lock, so a thread can go on opening a device
 * while the choice is being replaced. Opening by id goes through one helper for both directions,
 * which tries the chosen endpoint and then the default. The process loopback turns an answer that
 * arrives by callback into a blocking call with a time limit.
 */
#include "src/wasapi/endpoints.h"

#include <condition_variable>

namespace vokari::wasapi {

std::optional<std::string> AudioChoices::input_device() const {
  std::lock_guard lock(input_mutex_);
  return input_device_;
}

void AudioChoices::set_input_device(std::optional<std::string> id) {
  std::lock_guard lock(input_mutex_);
  input_device_ = std::move(id);
}

std::optional<std::string> AudioChoices::output_device() const {
  std::lock_guard lock(output_mutex_);
  return output_device_;
}

void AudioChoices::set_output_device(std::optional<std::string> id) {
  {
    std::lock_guard lock(output_mutex_);
    output_device_ = std::move(id);
  }
  // Raised only after the new id is stored: a thread that sees the new generation then also reads
  // the new id. The other way round, it could re-open the old device, note the new generation as
  // handled and stay there.
  output_generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<AudioDevice> list_endpoints(AudioSystem& system, Flow flow) {
  std::vector<AudioDevice> out;
  for (auto& endpoint : system.list_endpoints(flow))
    out.push_back(AudioDevice{std::move(endpoint.id), std::move(endpoint.name)});
  return out;
}

std::optional<std::string> default_endpoint_name(AudioSystem& system, bool capture) {
  auto endpoint = system.default_endpoint(capture ? Flow::Capture : Flow::Render);
  if (!endpoint) return std::nullopt;
  return std::move(endpoint->name);
}

namespace {

template <class Open>
auto open_or_default(const std::optional<std::string>& id, Open open) {
  if (id) {
    // The error of the chosen endpoint is dropped here; when the default fails too, the caller
    // gets the default's error.
    if (auto stream = open(id)) return stream;
  }
  return open(std::nullopt);
}

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, AudioError> open_capture_endpoint(AudioSystem& system,
                                                                                const std::optional<std::string>& id,
                                                                                const StreamFormat& format) {
  return open_or_default(id,
                         [&](const std::optional<std::string>& which) { return system.open_capture(which, format); });
}

std::expected<std::unique_ptr<RenderStream>, AudioError> open_render_endpoint(AudioSystem& system,
                                                                              const std::optional<std::string>& id,
                                                                              const StreamFormat& format) {
  return open_or_default(id,
                         [&](const std::optional<std::string>& which) { return system.open_render(which, format); });
}

std::expected<std::unique_ptr<CaptureStream>, AudioError> process_loopback_activate(AudioSystem& system, uint32_t pid,
                                                                                    bool exclude,
                                                                                    const StreamFormat& format,
                                                                                    std::chrono::milliseconds timeout) {
  // Shared with the completion, which may run on another thread and after the wait has
  // given up; a late result dies with the last owner of this state.
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<platform::audio::CaptureResult> result;
  };
  auto completion = std::make_shared<Completion>();
  // The mutex is not held during this call, so a completion that runs inside it can still take the
  // lock.
  system.activate_loopback({pid, exclude}, format, [completion](platform::audio::CaptureResult r) {
    {
      std::lock_guard lock(completion->mutex);
      completion->result = std::move(r);
    }
    completion->done.notify_all();
  });
  std::unique_lock lock(completion->mutex);
  // The test is on the stored result, not on the notification: an answer that came before the wait
  // began is not missed, and a spurious wake-up does not end the wait.
  if (!completion->done.wait_for(lock, timeout, [&] { return completion->result.has_value(); }))
    return std::unexpected(AudioError(kActivationTimeoutText));
  auto result = std::move(*completion->result);
  // An error from the system passes through unchanged. A success holding a null stream becomes an
  // error, because keep_running dereferences the stream of a success without testing it.
  if (result && !*result) return std::unexpected(AudioError(kNoAudioClientText));
  return result;
}

}  // namespace vokari::wasapi
