/*
 * Runs the threads that play the mix, record the echo reference and receive remote audio. The
 * mixer is where they meet: remote_audio_loop pushes samples into it, playout_thread pulls the mix
 * out, and both playout and the loopback capture supply the reference for echo cancellation. The
 * two device threads leave opening and retrying to the shared stream loops and add only their
 * formats, pauses and sample handling.
 */
#include "src/wasapi/playout.h"

#include "platform/audio/process_table.h"
#include "platform/audio/thread.h"
#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::wasapi {
namespace {

StreamLoop make_loop(std::string name, const std::atomic<bool>& stop, std::chrono::milliseconds pause,
                     const ThreadHooks& hooks) {
  StreamLoop loop;
  loop.name = std::move(name);
  loop.stop = &stop;
  loop.retry_pause = pause;
  // Empty hooks are allowed: the stream loop then really sleeps and skips the failure call.
  loop.sleep = hooks.sleep;
  loop.on_failure = hooks.on_failure;
  return loop;
}

StreamFormat device_format(std::chrono::milliseconds buffer, std::string name) {
  StreamFormat format;
  format.rate = mixer::kSampleRate;
  format.buffer = buffer;
  format.name = std::move(name);
  return format;
}

}  // namespace

void playout_thread(const std::atomic<bool>& stop, mixer::Mixer& mixer, AudioSystem& system,
                    const AudioChoices& choices, const ThreadHooks& hooks) {
  platform::audio::set_thread_name("audio-salida");
  // Kept outside the fill function so that its contents and memory last from one fill to the next,
  // also across a re-open.
  std::vector<int16_t> pending;
  pending.reserve(4096);
  uint32_t opened_generation = 0;
  const StreamFormat format = device_format(kPlayoutBuffer, "audio-salida");
  run_render_stream(
      make_loop("audio-salida", stop, kPlayoutRetryPause, hooks),
      [&] {
        // Read before the device id. If the choice changes between the two reads, the stream is
        // merely opened once more; in the opposite order the old device could be paired with the
        // new generation and the change missed.
        opened_generation = choices.output_generation();
        return open_render_endpoint(system, choices.output_device(), format);
      },
      [&](std::span<float> out) {
        // The mix has to be written first, since the same buffer is then passed on as the
        // reference.
        mixer.mix(out);
        mixer.feed_reference(out, pending);
      },
      [&] { return choices.output_generation() != opened_generation; });
}

void echo_reference_thread(const std::atomic<bool>& stop, mixer::Mixer& mixer, AudioSystem& system,
                           const ThreadHooks& hooks) {
  platform::audio::set_thread_name("referencia-eco");
  const StreamFormat format = device_format(kCaptureBuffer, "referencia-eco");
  // Leaving out this process's own tree keeps the played mix out of the capture; playout_thread
  // passes it to the mixer through feed_reference instead.
  const uint32_t own = platform::audio::current_process_id();
  run_capture_stream(
      make_loop("referencia-eco", stop, kCaptureRetryPause, hooks),
      [&] { return process_loopback_activate(system, own, /*exclude=*/true, format); },
      [&](std::span<const float> samples) { mixer.echo_reference().append(samples); });
}

AudioThreads start_audio_threads(rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer,
                                 std::shared_ptr<AudioSystem> system, std::shared_ptr<AudioChoices> choices) {
  AudioThreads threads;
  try {
    // The lambdas hold shared pointers, so the objects live as long as the thread. The threads
    // watch `stop`, not the jthread's own token: set it before the returned threads are destroyed,
    // or their join does not end. Failing to start this thread costs only the reference, while a
    // missing playout thread goes to fault_stop.
    threads.echo_reference = std::jthread([stop, mixer, system] { echo_reference_thread(*stop, *mixer, *system); });
  } catch (const std::system_error& e) {
    log::logger("wasapi").warn("sin referencia de eco: {}", e.what());
  }
  try {
    threads.playout =
        std::jthread([stop, mixer, system, choices] { playout_thread(*stop, *mixer, *system, *choices); });
  } catch (const std::system_error&) {
    fault_stop("hilo de audio");
  }
  return threads;
}

void remote_audio_loop(RemoteAudioStream& stream, const std::atomic<bool>& stop, mixer::Mixer& mixer, uint64_t key) {
  uint64_t reported = 0;
  RemoteAudioStream::Frame frame;
  for (;;) {
    const auto status = stream.next(std::chrono::milliseconds(100), frame);
    // Tested after each wait of at most 100 ms, which bounds how late a stop is noticed. A frame
    // that arrives together with the stop is discarded.
    if (status == RemoteAudioStream::Status::Ended || stop.load(std::memory_order_acquire)) break;
    if (status == RemoteAudioStream::Status::Idle) continue;
    mixer.push_samples(key, frame.samples, 2);
    // The total is passed on only when it changes: readings of 0, 3, 3 lead to a single call with
    // 3.
    if (const uint64_t dropped = stream.dropped(); dropped != reported) {
      reported = dropped;
      mixer.set_source_counter(key, dropped);
    }
  }
  stream.close();
}

}  // namespace vokari::wasapi
