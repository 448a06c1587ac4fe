#pragma once
// How sender-side frame metadata finds its frame again after encoding.
//
// The media library rewrites the capture time of every pushed frame (a time ahead of its
// own clock is set to "now"), so the capture time cannot key the metadata. What survives
// to the encoder is the RTP timestamp the library derives from the frame's NTP capture
// time (90 x NTP milliseconds); the sources set that NTP time themselves, strictly
// increasing, and key the metadata by the derived value. The encoder wrapper marks the
// thread while it hands an encoded image on; the sender's transformer runs inside that
// call and reads the mark (the RTP timestamp it sees carries a random offset).

#include <cstdint>
#include <optional>

namespace vokari::media {

// 90 kHz RTP timestamp the media library derives from an NTP time in milliseconds.
inline uint32_t capture_key_from_ntp_ms(int64_t ntp_ms) {
  return static_cast<uint32_t>(90u * static_cast<uint32_t>(ntp_ms));
}

// The key of the encoded image being handed on by this thread, if any.
std::optional<uint32_t> current_capture_key();

class ScopedCaptureKey {
 public:
  explicit ScopedCaptureKey(uint32_t key);
  ~ScopedCaptureKey();
  ScopedCaptureKey(const ScopedCaptureKey&) = delete;
  ScopedCaptureKey& operator=(const ScopedCaptureKey&) = delete;

 private:
  std::optional<uint32_t> previous_;
};

}  // namespace vokari::media
