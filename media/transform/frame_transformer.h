#pragma once
// One frame transformer per RTP sender or receiver, shared by every component that
// works on that sender's or receiver's encoded frames. The media library accepts only one
// transformer per sender or receiver, so the components register as stages of one chain
// here instead of installing transformers of their own. The chain belongs to the
// binding's record of its sender or receiver (media/peer/rtp.h), which makes and installs it
// once and hands it to the packet-trailer handler and the frame cryptor.
//
// Stages run in a fixed order:
//   sending:   metadata trailer (appends), then encryption (encrypts frame and trailer);
//   receiving: decryption, then metadata trailer (reads and strips).
// So the trailer travels inside the encryption, and each stage sees the frame exactly as
// its counterpart on the other side produced it. A stage that is not installed is
// skipped. A stage can drop a frame (a frame that fails to decrypt).

#include <cstdint>
#include <memory>

#include "api/frame_transformer_interface.h"
#include "api/scoped_refptr.h"

namespace webrtc {
class RtpSenderInterface;
class RtpReceiverInterface;
}  // namespace webrtc

namespace vokari::media {

enum class FrameDirection : uint8_t { Send, Receive };

// The places a stage can take in a chain.
enum class FrameStageSlot : uint8_t { Trailer = 0, Cryptor = 1 };

class FrameTransformStage {
 public:
  virtual ~FrameTransformStage() = default;
  // Called on a thread of the media library for every encoded frame of the sender or
  // receiver, one frame at a time per chain. The stage may change the payload with
  // frame.SetData. Returning false drops the frame: it goes no further.
  virtual bool transform(webrtc::TransformableFrameInterface& frame, FrameDirection direction) = 0;
};

class FrameTransformerChain {
 public:
  // A new chain, installed on the media library's sender or receiver. Called once per
  // sender or receiver by its record; a second call would replace the first chain in the
  // library. The library's object keeps the chain alive for as long as it holds it.
  static std::shared_ptr<FrameTransformerChain> install_on(
      const ::rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender);
  static std::shared_ptr<FrameTransformerChain> install_on(
      const ::rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver);

  // A chain that is not installed anywhere; tests drive it with transform() directly.
  static std::shared_ptr<FrameTransformerChain> detached(FrameDirection direction);

  virtual ~FrameTransformerChain() = default;
  FrameDirection direction() const { return direction_; }

  // Installs, replaces or (with nullptr) removes the stage in a slot. Safe at any time;
  // a frame already inside the chain finishes with the stages it started with.
  virtual void set_stage(FrameStageSlot slot, std::shared_ptr<FrameTransformStage> stage) = 0;
  virtual std::shared_ptr<FrameTransformStage> stage(FrameStageSlot slot) const = 0;

  // Runs the stages in order over a frame; false when a stage dropped it.
  virtual bool run_stages(webrtc::TransformableFrameInterface& frame) = 0;

  // The media library's side of the chain (what is installed on the sender/receiver).
  virtual ::rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() = 0;

 protected:
  explicit FrameTransformerChain(FrameDirection direction) : direction_(direction) {}

 private:
  FrameDirection direction_;
};

}  // namespace vokari::media
