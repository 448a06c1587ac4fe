/*
 * Drives opened capture and render streams and recovers them after a failure. keep_running holds
 * the shared cycle of open, run, release and pause, while drain and render are the parts that
 * differ by direction. Both return a value for an orderly end and an error for a failure, and only
 * an error leads to the pause. The caller's functions run on the calling thread, which stays in
 * here until the stop flag is set.
 */
#include "src/wasapi/device_stream.h"

#include <thread>
#include <vector>

#include "platform/audio/thread.h"
#include "utils/log.h"

namespace vokari::wasapi {
namespace {

bool stopped(const StreamLoop& loop) { return loop.stop->load(std::memory_order_acquire); }

void pause_after(const StreamLoop& loop, const AudioError& error) {
  log::logger("wasapi").debug("{}: {}; se reintenta", loop.name, error);
  if (loop.on_failure) loop.on_failure(error);
  // The stop flag does not cut the pause short; it is tested again once the pause is over.
  if (loop.sleep)
    loop.sleep(loop.retry_pause);
  else
    std::this_thread::sleep_for(loop.retry_pause);
}

// Runs one opened capture stream until stop or failure.
std::expected<void, AudioError> drain(const StreamLoop& loop, CaptureStream& stream,
                                      const std::function<void(std::span<const float>)>& on_packet) {
  std::vector<float> zeros;
  while (!stopped(loop)) {
    auto woke = stream.wait(kDeviceWakeUp);
    if (!woke) return std::unexpected(woke.error());
    if (!*woke) continue;
    // Packets are taken until one has 0 frames, so what queued up since the last wake-up is handed
    // on before the next wait.
    for (;;) {
      auto packet = stream.next_packet();
      if (!packet) return std::unexpected(packet.error());
      if (packet->frames == 0) break;
      if (packet->silent) {
        // Two samples per frame: a silent packet of 480 frames becomes 960 zeros. The vector
        // outlives the packet so that its memory is reused.
        zeros.assign(packet->frames * 2, 0.0f);
        on_packet(zeros);
      } else {
        on_packet(packet->samples);
      }
      // The packet is given back only after on_packet has returned, because its samples are handed
      // on without a copy.
      stream.release();
    }
  }
  return {};
}

// Runs one opened render stream until stop, a re-open request or failure.
std::expected<void, AudioError> render(const StreamLoop& loop, RenderStream& stream,
                                       const std::function<void(std::span<float>)>& fill,
                                       const std::function<bool()>& reopen) {
  while (!stopped(loop) && !(reopen && reopen())) {
    auto woke = stream.wait(kDeviceWakeUp);
    if (!woke) return std::unexpected(woke.error());
    // Unlike drain, this does not look at whether the wait timed out: the free room is asked for
    // either way, and 0 leads back to the loop's tests.
    auto free = stream.free_frames();
    if (!free) return std::unexpected(free.error());
    if (*free == 0) continue;
    auto buffer = stream.buffer(*free);
    fill(buffer.first(*free * 2));
    if (auto committed = stream.commit(*free); !committed) return committed;
  }
  return {};
}

// Opens, runs and re-opens until the stop flag is set; `run` drives one opened stream.
template <class Open, class Run>
void keep_running(const StreamLoop& loop, const Open& open, const Run& run) {
  while (!stopped(loop)) {
    platform::audio::request_audio_priority();
    auto stream = open();
    if (!stream) {
      pause_after(loop, stream.error());
      continue;
    }
    auto ran = run(**stream);
    // Released before the pause and before the next open, so the old stream is not held while a
    // new one is asked for.
    stream->reset();
    if (!ran) pause_after(loop, ran.error());
  }
}

}  // namespace

void run_capture_stream(const StreamLoop& loop, const OpenCapture& open,
                        const std::function<void(std::span<const float>)>& on_packet) {
  keep_running(loop, open, [&](CaptureStream& stream) { return drain(loop, stream, on_packet); });
}

void run_render_stream(const StreamLoop& loop, const OpenRender& open,
                       const std::function<void(std::span<float>)>& fill, const std::function<bool()>& reopen) {
  keep_running(loop, open, [&](RenderStream& stream) { return render(loop, stream, fill, reopen); });
}

}  // namespace vokari::wasapi
