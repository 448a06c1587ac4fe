/*
 * Puts up to two stages into the media library's path for encoded frames, on a sender or a
 * receiver. The library holds an Adapter, which passes each frame to its chain; the chain drops
 * late or misplaced received audio, runs the stages in the order of the direction and hands the
 * frame to the callback registered for its SSRC, or else to the general one. Stages and callbacks
 * share one snapshot, so they can be changed while frames are passing, and a frame keeps the set
 * it started with. A frame that is refused, or that has no callback, is destroyed.
 */
#include "media/transform/frame_transformer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "media/transform/frame_snapshot.h"
#include "media/transform/receive_order.h"

#include "api/rtp_headers.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "rtc_base/ref_counted_object.h"

namespace vokari::media {
namespace {

class ChainImpl;

// The reference-counted object the media library holds. It keeps the chain alive and
// forwards frames to it.
class Adapter : public webrtc::FrameTransformerInterface {
 public:
  explicit Adapter(std::shared_ptr<ChainImpl> chain) : chain_(std::move(chain)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

 private:
  std::shared_ptr<ChainImpl> chain_;
};

// Must be owned by a shared_ptr before transformer() is called, since shared_from_this() throws
// otherwise; the factories at the end use make_shared for this reason.
class ChainImpl final : public FrameTransformerChain, public std::enable_shared_from_this<ChainImpl> {
 public:
  explicit ChainImpl(FrameDirection direction) : FrameTransformerChain(direction) {}

  void set_stage(FrameStageSlot slot, std::shared_ptr<FrameTransformStage> stage) override {
    // The slot is used as an index into two entries, so its value must be 0 or 1. A null stage
    // empties the slot, and frames already under way still finish with the old stage.
    state_.update([&](State& s) { s.stages[static_cast<std::size_t>(slot)] = std::move(stage); });
  }

  std::shared_ptr<FrameTransformStage> stage(FrameStageSlot slot) const override {
    FrameSnapshot<State>::Read state(state_);
    return state->stages[static_cast<std::size_t>(slot)];
  }

  // Runs the stages alone, on the caller's thread: no check of the audio order and no callback.
  // False means that a stage refused the frame.
  bool run_stages(webrtc::TransformableFrameInterface& frame) override {
    FrameSnapshot<State>::Read state(state_);
    return run(*state, frame);
  }

  ::rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() override {
    std::lock_guard lock(adapter_mutex_);
    if (!adapter_) adapter_ = ::rtc::make_ref_counted<Adapter>(shared_from_this());
    // The adapter keeps the chain alive, and the chain must not keep the adapter (that
    // would be a cycle): hand out the reference and forget it.
    return std::exchange(adapter_, nullptr);
  }

  // Every frame: no lock and no allocation; the stages and the callback it started with
  // stay alive until it is handed on.
  void transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    // Comes before the stages, so a packet that is not admitted never reaches them. Returning
    // destroys the frame, which is how it is dropped.
    if (direction() == FrameDirection::Receive && !in_order(*frame)) return;
    FrameSnapshot<State>::Read state(state_);
    if (!run(*state, *frame)) return;
    // A plain pointer is enough, because the snapshot read above holds the reference until this
    // function returns.
    webrtc::TransformedFrameCallback* callback = state->callback.get();
    const uint32_t ssrc = frame->GetSsrc();
    // A callback for the SSRC wins over the general one. With A as the general callback and B
    // registered for SSRC 7, a frame of SSRC 7 goes to B and one of SSRC 8 to A.
    for (const auto& [s, cb] : state->sink_callbacks)
      if (s == ssrc) callback = cb.get();
    if (callback != nullptr) callback->OnTransformedFrame(std::move(frame));
  }

  void register_callback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb) {
    state_.update([&](State& s) { s.callback = std::move(cb); });
  }
  void register_sink_callback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb, uint32_t ssrc) {
    state_.update([&](State& s) {
      // Removing the old entry first keeps one entry per SSRC, so registering again replaces the
      // callback and the list does not grow.
      std::erase_if(s.sink_callbacks, [ssrc](const auto& e) { return e.first == ssrc; });
      s.sink_callbacks.emplace_back(ssrc, std::move(cb));
    });
  }
  void unregister_callback() {
    state_.update([](State& s) { s.callback = nullptr; });
  }
  void unregister_sink_callback(uint32_t ssrc) {
    state_.update(
        [ssrc](State& s) { std::erase_if(s.sink_callbacks, [ssrc](const auto& e) { return e.first == ssrc; }); });
  }

 private:
  // What a frame needs on its way. A published State is not edited in place: update() changes a
  // copy, so a reader never sees half a change.
  struct State {
    std::array<std::shared_ptr<FrameTransformStage>, 2> stages;
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    std::vector<std::pair<uint32_t, ::rtc::scoped_refptr<webrtc::TransformedFrameCallback>>> sink_callbacks;
  };

  bool run(const State& state, webrtc::TransformableFrameInterface& frame) const {
    // Sending: trailer, then cryptor. Receiving: cryptor, then trailer.
    const bool send = direction() == FrameDirection::Send;
    // The receiving order mirrors the sending one, so the stage applied last by the sender is
    // undone first.
    const FrameStageSlot order[2] = {send ? FrameStageSlot::Trailer : FrameStageSlot::Cryptor,
                                     send ? FrameStageSlot::Cryptor : FrameStageSlot::Trailer};
    for (FrameStageSlot slot : order) {
      const auto& stage = state.stages[static_cast<std::size_t>(slot)];
      // An empty slot lets the frame through. The first refusal ends the loop, so the other stage
      // does not see a refused frame.
      if (stage && !stage->transform(frame, direction())) return false;
    }
    return true;
  }

  // Received audio goes on only in an order its decoder can play (see receive_order.h);
  // a dropped packet is one the decoder counts as lost.
  bool in_order(const webrtc::TransformableFrameInterface& frame) {
    const auto* audio = dynamic_cast<const webrtc::TransformableAudioFrameInterface*>(&frame);
    if (audio == nullptr) return true;
    const webrtc::RTPHeader& header = audio->GetHeader();
    const uint32_t ssrc = frame.GetSsrc();
    // Held until admit() returns, because the iterator points into orders_ and another thread's
    // insert or erase could invalidate it.
    std::lock_guard lock(order_mutex_);
    auto it = std::ranges::find(orders_, ssrc, &SsrcOrder::ssrc);
    // The stream added first makes room, not the one unused longest: with 1, 2, 3 and 4 kept, SSRC
    // 5 pushes out 1. If 1 comes back, it starts with a fresh order.
    if (it == orders_.end()) {
      // A receiver has one stream at a time; a few are kept for a change of SSRC.
      if (orders_.size() == kOrdersKept) orders_.erase(orders_.begin());
      it = orders_.insert(orders_.end(), SsrcOrder{ssrc, {}});
    }
    // A steady clock, so that setting the system time does not disturb the order check.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return it->order.admit(header.sequenceNumber, header.timestamp, now);
  }

  struct SsrcOrder {
    uint32_t ssrc;
    AudioReceiveOrder order;
  };
  static constexpr std::size_t kOrdersKept = 4;
  std::mutex order_mutex_;
  std::vector<SsrcOrder> orders_;

  FrameSnapshot<State> state_;
  std::mutex adapter_mutex_;
  ::rtc::scoped_refptr<Adapter> adapter_;
};

// Defined after ChainImpl because these calls need its full definition.
void Adapter::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  chain_->transform(std::move(frame));
}
void Adapter::RegisterTransformedFrameCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  chain_->register_callback(std::move(callback));
}
void Adapter::RegisterTransformedFrameSinkCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                                   uint32_t ssrc) {
  chain_->register_sink_callback(std::move(callback), ssrc);
}
void Adapter::UnregisterTransformedFrameCallback() { chain_->unregister_callback(); }
void Adapter::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) { chain_->unregister_sink_callback(ssrc); }

}  // namespace

// The sender's reference to the adapter keeps the chain alive, even if the caller drops the
// returned pointer. Until stages are set, frames pass through unchanged.
std::shared_ptr<FrameTransformerChain> FrameTransformerChain::install_on(
    const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
  auto chain = std::make_shared<ChainImpl>(FrameDirection::Send);
  sender->SetEncoderToPacketizerFrameTransformer(chain->transformer());
  return chain;
}

std::shared_ptr<FrameTransformerChain> FrameTransformerChain::install_on(
    const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver) {
  // The Receive direction also switches on the order check for audio in transform().
  auto chain = std::make_shared<ChainImpl>(FrameDirection::Receive);
  receiver->SetDepacketizerToDecoderFrameTransformer(chain->transformer());
  return chain;
}

// Attached to no sender or receiver; the caller can run frames through it with run_stages().
std::shared_ptr<FrameTransformerChain> FrameTransformerChain::detached(FrameDirection direction) {
  return std::make_shared<ChainImpl>(direction);
}

}  // namespace vokari::media
