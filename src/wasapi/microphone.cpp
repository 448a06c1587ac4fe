/*
 * Turns packets of any length from the input device into fixed frames for the voice source.
 * process_samples collects mono samples in pending_ and calls process_frame whenever 480 are
 * there; that runs the processing module and the noise reducer in place and sends the frame. The
 * module and the reducer are shared with other threads, so each is used under its own lock, one
 * after the other. The stored noise profile is written here after a valid measurement and read
 * back for the settings.
 */
#include "src/wasapi/microphone.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/audio/push_to_talk_keys.h"
#include "platform/audio/thread.h"

namespace vokari::wasapi {
namespace {

constexpr std::string_view kNoiseFile = "ruido.txt";

// Only ever raises the meter: with 300 stored, 250 changes nothing. A failed exchange reloads
// `seen`, so a higher value stored meanwhile by another thread is kept.
void raise_to(std::atomic<uint32_t>& meter, uint32_t value) {
  uint32_t seen = meter.load(std::memory_order_relaxed);
  while (seen < value && !meter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

uint32_t thousandths(float peak) {
  const double value = std::floor(static_cast<double>(peak) * 1000.0);
  // Written as a negated test so that NaN also gives 0. A peak of 0.5 gives 500, and values too
  // large for 32 bits stop at the maximum.
  if (!(value > 0)) return 0;
  return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

std::shared_ptr<PushToTalkKeys> display_push_to_talk_keys() {
  class DisplayKeys final : public PushToTalkKeys {
   public:
    explicit DisplayKeys(std::unique_ptr<platform::audio::PushToTalkKeyReader> reader) : reader_(std::move(reader)) {}
    bool held() override { return reader_->held(); }

   private:
    std::unique_ptr<platform::audio::PushToTalkKeyReader> reader_;
  };
  auto reader = platform::audio::PushToTalkKeyReader::open();
  if (!reader) return nullptr;
  return std::make_shared<DisplayKeys>(std::move(reader));
}

int16_t downmix_sample(float left, float right) {
  // Full scale is 32,767 and the fraction is cut off: (0.5, 0.25) → 0.375 → 12,287.
  const float mono = std::clamp((left + right) * 0.5f, -1.0f, 1.0f);
  return static_cast<int16_t>(std::clamp(mono * 32767.0f, -32768.0f, 32767.0f));
}

// Room for a whole frame is reserved once; clearing after a frame keeps it, so collecting samples
// does not allocate again.
MicPath::MicPath(MicContext context) : context_(std::move(context)) { pending_.reserve(kMicFrameSamples); }

MicPath::Flags MicPath::read_flags() const {
  const auto& flags = *context_.flags;
  return Flags{flags.leveling.load(), flags.noise_reduction.load(), flags.echo_cancel.load()};
}

void MicPath::start() {
  const Flags flags = read_flags();
  // Remembered as the flags of the module built next, so the first frame does not build it a
  // second time.
  last_flags_ = flags;
  context_.mixer->processing().replace(context_.make_processor(flags.echo_cancel, flags.leveling));
}

void MicPath::process_samples(std::span<const float> samples) {
  // Samples short of a frame wait in pending_ for the next packet: 600 stereo frames give one
  // frame of 480 and leave 120.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    pending_.push_back(downmix_sample(samples[i], samples[i + 1]));
    if (pending_.size() == kMicFrameSamples) process_frame();
  }
  // The peak covers the frames completed during this packet and starts again at 0. A packet that
  // completes none leaves the meter as it is.
  const float peak = std::exchange(packet_peak_, 0.0f);
  raise_to(*context_.mic_level, thousandths(peak));
}

void MicPath::process_frame() {
  const Flags flags = read_flags();
  // The key state is a round trip to the display: read it before taking the lock that
  // the playout thread shares.
  const bool gated = context_.flags->push_to_talk.load() && !(context_.keys && context_.keys->held());
  std::span<int16_t> frame(pending_);

  context_.mixer->processing().with([&](std::unique_ptr<mixer::AudioProcessor>& module) {
    // A change of flags takes effect at the next frame by building a new module. If the factory
    // returns nothing, the frame goes on unprocessed and the next frame tries again.
    if (!module || flags != last_flags_) {
      last_flags_ = flags;
      module = context_.make_processor(flags.echo_cancel, flags.leveling);
    }
    // A gated frame is silenced, not skipped, so the module, the reducer and the voice source
    // still get a frame every time.
    if (gated) std::ranges::fill(frame, int16_t{0});
    if (module) {
      (void)module->set_stream_delay_ms(kMicStreamDelayMs);
      (void)module->process_stream(frame, static_cast<int32_t>(kMicRate), 1);
    }
  });

  {
    std::lock_guard lock(context_.noise->mutex);
    auto& processor = context_.noise->processor;
    processor.process(frame, flags.noise_reduction);
    const ruido::NoiseProfileStatus result = processor.take_pending_result();
    if (result.state == ruido::NoiseProfileState::Valid) {
      if (auto text = ruido::noise_profile_to_text(processor)) {
        std::ofstream out(context_.data_folder / kNoiseFile, std::ios::binary | std::ios::trunc);
        out << *text;  // a failed write is ignored
      }
    }
    // Rejected measurements are published too, but only valid ones reach the file. The callback
    // must not lock the noise mutex, which is held here and is not recursive.
    if (result.state != ruido::NoiseProfileState::None && context_.publish_measurement)
      context_.publish_measurement(result);
  }

  // Measured after gating and noise reduction, so the meter shows what is sent. The conversion to
  // float comes before abs because −32,768 has no positive 16-bit counterpart; it gives exactly
  // 1.0.
  for (int16_t sample : frame) packet_peak_ = std::max(packet_peak_, std::abs(static_cast<float>(sample)) / 32768.0f);

  (void)audio_source_capture_frame(*context_.voice,
                                   PcmFrame{frame, kMicRate, 1, static_cast<uint32_t>(kMicFrameSamples)});
  // Cleared last, because `frame` is a view into this vector.
  pending_.clear();
}

void mic_capture_thread(MicContext context, std::shared_ptr<AudioSystem> system,
                        std::shared_ptr<AudioChoices> choices) {
  platform::audio::set_thread_name("microfono");
  // Copied before the context is moved away. The loop below keeps only a raw pointer to the flag,
  // so this copy has to last until the run ends.
  const rt::StopFlag stop = context.stop;
  MicPath path(std::move(context));
  path.start();
  StreamLoop loop;
  loop.name = "microfono";
  loop.stop = stop.get();
  loop.retry_pause = std::chrono::seconds(1);
  StreamFormat format;
  format.rate = kMicRate;
  format.buffer = std::chrono::milliseconds(200);
  format.name = "microfono";
  // The input choice is read at each opening; there is no generation test as for playout, so a new
  // choice does not interrupt a stream that is running.
  run_capture_stream(
      loop, [&] { return open_capture_endpoint(*system, choices->input_device(), format); },
      [&](std::span<const float> samples) { path.process_samples(samples); });
}

AudioSettings refresh_audio_settings(AudioSystem& system, const std::filesystem::path& data_folder) {
  AudioSettings settings;
  settings.input_devices = list_endpoints(system, Flow::Capture);
  settings.output_devices = list_endpoints(system, Flow::Render);
  settings.default_input_name = default_endpoint_name(system, true);
  settings.default_output_name = default_endpoint_name(system, false);
  std::ifstream in(data_folder / kNoiseFile, std::ios::binary);
  // A file that cannot be opened is no error: the status keeps its default value.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    ruido::NoiseProcessor scratch;  // the microphone's own processor is not touched
    settings.file_status = ruido::noise_profile_parse(scratch, text.str());
  }
  return settings;
}

ruido::NoiseProfileStatus refreshed_noise_status(const ruido::NoiseProfileStatus& shown,
                                                 const ruido::NoiseProfileStatus& file) {
  return shown.state == ruido::NoiseProfileState::None ? file : shown;
}

}  // namespace vokari::wasapi
