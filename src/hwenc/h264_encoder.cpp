/*
 * Drives an encoder back-end by polling its events and keeps the count of input credits it has
 * granted. Creation takes the first candidate that opens. Encoding waits for a credit, spends it
 * on one picture and then empties the event queue, while draining later collects what a back-end
 * finishes on its own thread. Both share the single-event poll, which is where credits grow and
 * packets are gathered.
 */
#include "src/hwenc/h264_encoder.h"

#include <thread>

namespace vokari::hwenc {

HwEncoder::HwEncoder(std::unique_ptr<EncoderBackend> backend, EncoderParams params, std::string name)
    : backend_(std::move(backend)), params_(params), name_(std::move(name)) {}

HwEncoder::~HwEncoder() = default;

std::expected<std::unique_ptr<HwEncoder>, std::string> HwEncoder::create(uint32_t width, uint32_t height, uint32_t fps,
                                                                         uint32_t bitrate,
                                                                         std::vector<EncoderCandidate> candidates) {
  if (width < kMinEncoderSide || height < kMinEncoderSide) return std::unexpected(std::string(kTooSmallText));
  if (candidates.empty()) return std::unexpected(std::string(kNoEncoderText));
  // Clearing bit 0 turns 641 x 361 into 640 x 360. The size check above has already passed, and 64
  // is even, so rounding cannot go below the minimum.
  const EncoderParams params{width & ~1u, height & ~1u, fps == 0 ? 1 : fps, bitrate};
  std::string last_error;
  for (EncoderCandidate& candidate : candidates) {
    BackendResult backend = candidate.open(params);
    if (backend) {
      std::string name = candidate.name.empty() ? std::string(kDefaultEncoderName) : std::move(candidate.name);
      return std::unique_ptr<HwEncoder>(new HwEncoder(std::move(*backend), params, std::move(name)));
    }
    // Overwritten by each failure, so the caller sees only the last candidate's reason.
    last_error = std::move(backend.error());
  }
  return std::unexpected(std::move(last_error));
}

void HwEncoder::set_bitrate(uint32_t bitrate) {
  params_.bitrate = std::max(bitrate, kMinEncoderBitrate);
  // The buffer follows the raised rate: 1,000,000 bit/s at 30 frames a second gives 33,333 x 2 =
  // 66,666 bits.
  backend_->set_bitrate(params_.bitrate, encoder_buffer_bits(params_.bitrate, params_.fps));
}

// True means an event was consumed, not that a packet came out: a credit or a format change adds
// nothing to `out`.
std::expected<bool, std::string> HwEncoder::poll_event(std::vector<EncodedPacket>& out) {
  std::expected<EncoderEvent, std::string> event = backend_->poll_event();
  if (!event) return std::unexpected(std::move(event.error()));
  switch (*event) {
    case EncoderEvent::None: return false;
    case EncoderEvent::NeedInput: ++credits_; return true;
    case EncoderEvent::HaveOutput: {
      std::expected<BackendOutput, std::string> output = backend_->process_output();
      if (!output) return std::unexpected(std::move(output.error()));
      if (auto* packet = std::get_if<EncodedPacket>(&*output)) {
        out.push_back(std::move(*packet));
      } else if (std::expected<void, std::string> r = backend_->renegotiate_output(); !r) {
        // The new format is accepted before the next poll, as the back-end needs it to go on.
        return std::unexpected(std::move(r.error()));
      }
      return true;
    }
  }
  return false;
}

std::expected<std::vector<EncodedPacket>, std::string> HwEncoder::encode(const BgraPicture& picture,
                                                                         int64_t timestamp_us, bool key) {
  std::vector<EncodedPacket> out;
  auto wait_start = std::chrono::steady_clock::now();
  while (credits_ == 0) {
    std::expected<bool, std::string> polled = poll_event(out);
    if (!polled) return std::unexpected(std::move(polled.error()));
    // Goes straight back to the credit check without sleeping; output met on the way is kept in
    // `out` and returned with this call's packets.
    if (*polled) continue;
    // A back-end still encoding the last picture on its own thread is working, not
    // stalled (a busy machine can hold a 1080p picture there for longer than the limit):
    // the limit counts from the moment it has nothing in flight.
    if (backend_->in_flight()) {
      wait_start = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - wait_start > kInputWaitLimit) {
      return std::unexpected(std::string(kStalledText));
    }
    // A short wait, so that the in-flight state and the limit are looked at again even if no event
    // comes.
    backend_->wait_event(kInputPollSleep);
  }
  if (std::expected<void, std::string> r = backend_->process_input(picture, timestamp_us, key); !r)
    return std::unexpected(std::move(r.error()));
  // Spent only once the back-end has taken the picture; a failed input leaves the count as it was.
  --credits_;
  // Picks up output that is already waiting, and credits too, which can spare the next call its
  // wait.
  if (std::expected<void, std::string> r = poll_all(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::vector<EncodedPacket>, std::string> HwEncoder::drain(std::chrono::microseconds limit) {
  std::vector<EncodedPacket> out;
  if (!backend_->in_flight()) return out;
  // May end with no event ready; the poll below then finds nothing and the result is empty, which
  // is not an error.
  backend_->wait_event(limit);
  if (std::expected<void, std::string> r = poll_all(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, std::string> HwEncoder::poll_all(std::vector<EncodedPacket>& out) {
  for (;;) {
    std::expected<bool, std::string> polled = poll_event(out);
    if (!polled) return std::unexpected(std::move(polled.error()));
    if (!*polled) return {};
  }
}

std::vector<EncoderCandidate> default_candidates() {
  std::optional<std::string> node = find_render_node();
  std::vector<std::string> names;
  // Order is preference: creation tries VA-API first and falls back to libx264 if it does not
  // open.
  if (node) names.push_back("h264_vaapi");
  names.push_back("libx264");
  return libav_candidates(names, node);
}

bool hw_encoder_probe() {
  // The static is initialised by the first call, and later calls reuse its answer, a failure
  // included. The trial encoder is destroyed as soon as the result is read.
  static const bool works = HwEncoder::create(640, 360, 30, 1'000'000, default_candidates()).has_value();
  return works;
}

}  // namespace vokari::hwenc
