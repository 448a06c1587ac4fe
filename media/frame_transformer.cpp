/*
 * Runs encoded frames through up to two optional stages between the codec and the packet layer,
 * and hands the survivors back to the media library. The library calls the Adapter, which passes
 * frames and callback registrations on to its ChainImpl; the chain runs the stages, then the
 * callback registered for the frame's SSRC or else the general one. Ownership runs from adapter to
 * chain, so the chain lives as long as the library or the caller of install_on holds on to it. One
 * mutex guards slots and callbacks, and it is released before a stage or callback is called.
 */
#include "media/frame_transformer.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "rtc_base/ref_counted_object.h"

namespace vokari::media {
namespace {

// Adapter needs only the name here, since it holds a pointer; its method bodies call into the
// chain and so come after ChainImpl is complete.
class ChainImpl;

// The reference-counted object the media library holds. It keeps the chain alive and
// forwards frames to it.
class Adapter : public webrtc::FrameTransformerInterface {
 public:
  explicit Adapter(std::shared_ptr<ChainImpl> chain) : chain_(std::move(chain)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(
      ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(
      ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

 private:
  std::shared_ptr<ChainImpl> chain_;
};

// Must be owned by a shared_ptr before transformer() is called: shared_from_this() throws
// otherwise.
class ChainImpl final : public FrameTransformerChain,
                        public std::enable_shared_from_this<ChainImpl> {
 public:
  explicit ChainImpl(FrameDirection direction) : FrameTransformerChain(direction) {}

  void set_stage(FrameStageSlot slot, std::shared_ptr<FrameTransformStage> stage) override {
    // Declared outside the locked block so that the replaced stage, if this was its last
    // reference, is destroyed after the mutex is released. A null `stage` empties the slot.
    std::shared_ptr<FrameTransformStage> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(stages_[static_cast<std::size_t>(slot)], std::move(stage));
    }
  }

  std::shared_ptr<FrameTransformStage> stage(FrameStageSlot slot) const override {
    std::lock_guard lock(mutex_);
    return stages_[static_cast<std::size_t>(slot)];
  }

  // Works on a copy of the slots, so stages run without the mutex and a stage replaced meanwhile
  // stays alive until this frame is done with it. The first stage to return false ends the run;
  // empty slots are skipped.
  bool run_stages(webrtc::TransformableFrameInterface& frame) override {
    std::array<std::shared_ptr<FrameTransformStage>, 2> stages;
    {
      std::lock_guard lock(mutex_);
      stages = stages_;
    }
    // Sending: trailer, then cryptor. Receiving: cryptor, then trailer.
    const bool send = direction() == FrameDirection::Send;
    const FrameStageSlot order[2] = {send ? FrameStageSlot::Trailer : FrameStageSlot::Cryptor,
                                     send ? FrameStageSlot::Cryptor : FrameStageSlot::Trailer};
    for (FrameStageSlot slot : order) {
      const auto& stage = stages[static_cast<std::size_t>(slot)];
      if (stage && !stage->transform(frame, direction())) return false;
    }
    return true;
  }

  ::rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() override {
    std::lock_guard lock(mutex_);
    // The slot is emptied again on return, so each call builds a new adapter. Whichever adapter a
    // callback is registered through, it lands in this one chain.
    if (!adapter_) adapter_ = ::rtc::make_ref_counted<Adapter>(shared_from_this());
    // The adapter keeps the chain alive, and the chain must not keep the adapter (that
    // would be a cycle): hand out the reference and forget it.
    return std::exchange(adapter_, nullptr);
  }

  // A frame refused by a stage is destroyed here and reaches no callback.
  void transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    if (!run_stages(*frame)) return;
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex_);
      // A sink entry wins over the general callback: with an entry for SSRC 7 only, frame 7 goes
      // there and frame 8 to callback_.
      auto it = sink_callbacks_.find(frame->GetSsrc());
      callback = it != sink_callbacks_.end() ? it->second : callback_;
    }
    // Called on a local reference with the mutex free, so the callback may register or unregister
    // on this chain without deadlock. With no callback the frame is dropped.
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }

  void register_callback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(cb);
  }
  void register_sink_callback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb,
                              uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    sink_callbacks_[ssrc] = std::move(cb);
  }
  void unregister_callback() {
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> old;
    // Locals are destroyed in reverse order: the lock goes first, then `old`, so the callback's
    // last reference is not released under the mutex.
    std::lock_guard lock(mutex_);
    old = std::move(callback_);
  }
  void unregister_sink_callback(uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    sink_callbacks_.erase(ssrc);
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<FrameTransformStage>, 2> stages_;
  ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::map<uint32_t, ::rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sink_callbacks_;
  ::rtc::scoped_refptr<Adapter> adapter_;
};

void Adapter::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  chain_->transform(std::move(frame));
}
void Adapter::RegisterTransformedFrameCallback(
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  chain_->register_callback(std::move(callback));
}
void Adapter::RegisterTransformedFrameSinkCallback(
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) {
  chain_->register_sink_callback(std::move(callback), ssrc);
}
void Adapter::UnregisterTransformedFrameCallback() { chain_->unregister_callback(); }
void Adapter::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  chain_->unregister_sink_callback(ssrc);
}

}  // namespace

std::shared_ptr<FrameTransformerChain> FrameTransformerChain::install_on(
    const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
  // The chain must already be in its shared_ptr when transformer() runs, hence the separate step.
  auto chain = std::make_shared<ChainImpl>(FrameDirection::Send);
  sender->SetEncoderToPacketizerFrameTransformer(chain->transformer());
  return chain;
}

std::shared_ptr<FrameTransformerChain> FrameTransformerChain::install_on(
    const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver) {
  auto chain = std::make_shared<ChainImpl>(FrameDirection::Receive);
  receiver->SetDepacketizerToDecoderFrameTransformer(chain->transformer());
  return chain;
}

// No adapter exists until transformer() is called; frames can be passed to run_stages directly.
std::shared_ptr<FrameTransformerChain> FrameTransformerChain::detached(FrameDirection direction) {
  return std::make_shared<ChainImpl>(direction);
}

}  // namespace vokari::media
