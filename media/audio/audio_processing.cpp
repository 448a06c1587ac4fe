/*
 * Runs captured and played audio through one WebRTC processing module. The constructor fixes which
 * stages are on; after that both stream calls split their samples into 10 ms chunks and overwrite
 * them with the module's output. A wrong format or length is a programming error and stops the
 * program, whereas a refusal by the module comes back as an error.
 */
#include "media/audio/audio_processing.h"

#include "modules/audio_processing/include/audio_processing.h"
#include "media/core/library_log.h"
#include "utils/fault.h"

namespace vokari::media {
namespace {

// Samples in one 10 ms chunk, counted over all channels: 48000 Hz stereo gives 2 × 480 = 960, so
// 1920 samples make two chunks. A rate below 100 would round down to zero and make the remainder
// below divide by zero, hence the check comes first.
std::size_t chunk_size(int32_t sample_rate, int32_t num_channels, std::size_t samples) {
  if (sample_rate < 100 || num_channels <= 0) fault_stop("10ms chunk size is zero");
  const std::size_t chunk = static_cast<std::size_t>(num_channels) * (sample_rate / 100);
  if (samples == 0 || samples % chunk != 0) fault_stop("slice must have a multiple of 10ms worth of samples");
  return chunk;
}

}  // namespace

AudioProcessingModule::AudioProcessingModule(bool echo_cancellation, bool gain_control, bool high_pass_filter,
                                             bool noise_suppression) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = echo_cancellation;
  // The adaptive digital stage has a switch of its own, so both follow the one flag.
  config.gain_controller2.enabled = gain_control;
  config.gain_controller2.adaptive_digital.enabled = gain_control;
  config.high_pass_filter.enabled = high_pass_filter;
  config.noise_suppression.enabled = noise_suppression;
  log_sink_init();  // the processing module logs its set-up as it is made
  apm_ = webrtc::AudioProcessingBuilder().Create();
  checked().ApplyConfig(config);
}

AudioProcessingModule::~AudioProcessingModule() = default;
AudioProcessingModule::AudioProcessingModule(AudioProcessingModule&&) noexcept = default;
AudioProcessingModule& AudioProcessingModule::operator=(AudioProcessingModule&&) noexcept = default;

// Every use of the module goes through here, because a moved-from object holds a null pointer.
webrtc::AudioProcessing& AudioProcessingModule::checked() {
  if (!apm_) fault_null_unique_change("AudioProcessingModule");
  return *apm_;
}

std::expected<void, RtcError> AudioProcessingModule::set_stream_delay_ms(int32_t delay_ms) {
  if (checked().set_stream_delay_ms(delay_ms) != 0)
    return std::unexpected(RtcError{RtcErrorType::Internal, "Failed to set stream delay"});
  return {};
}

std::expected<void, RtcError> AudioProcessingModule::process_stream(std::span<int16_t> samples, int32_t sample_rate,
                                                                    int32_t num_channels) {
  webrtc::AudioProcessing& apm = checked();
  const std::size_t chunk = chunk_size(sample_rate, num_channels, samples.size());
  const webrtc::StreamConfig config(sample_rate, static_cast<std::size_t>(num_channels));
  // Source and destination are the same chunk. After a refusal the chunks before it stay processed
  // and the later ones are untouched, so the buffer may be left half converted.
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    int16_t* p = samples.data() + at;
    if (apm.ProcessStream(p, config, config, p) != 0)
      return std::unexpected(RtcError{RtcErrorType::Internal, "Failed to process stream"});
  }
  return {};
}

std::expected<void, RtcError> AudioProcessingModule::process_reverse_stream(std::span<int16_t> samples,
                                                                            int32_t sample_rate, int32_t num_channels) {
  webrtc::AudioProcessing& apm = checked();
  const std::size_t chunk = chunk_size(sample_rate, num_channels, samples.size());
  const webrtc::StreamConfig config(sample_rate, static_cast<std::size_t>(num_channels));
  // Same walk as for the captured stream, and it writes back too: the caller's played samples are
  // replaced by the module's output.
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    int16_t* p = samples.data() + at;
    if (apm.ProcessReverseStream(p, config, config, p) != 0)
      return std::unexpected(RtcError{RtcErrorType::Internal, "Failed to process reverse stream"});
  }
  return {};
}

}  // namespace vokari::media
