#pragma once
// Rewrites of our own session descriptions before they are set and sent, and the optional
// dumps of every description made or received.
//
// The rewrites are text in, text out. They keep the text's line separator ("\r\n" when it
// appears anywhere, else "\n") and copy every line they do not change as it is. A rewrite
// that does not apply returns its input; whether a rewritten text is used is decided by
// whoever parses it back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/async/clock.h"

namespace vokari::rtc_engine {

// "a=inactive" becomes "a=recvonly" inside RTP media sections (m-lines with "RTP/");
// the session part and other sections (the data channel's) stay.
std::string munge_inactive_to_recvonly(std::string_view sdp);

// Appends ";stereo=1" to the fmtp lines of the "opus/48000" payload types (lower case
// only) that carry no "stereo=" yet.
std::string munge_opus_stereo(std::string_view sdp);

// Removes every "a=rtcp-fb:<pt> nack" line of the Opus payload types (any letter case).
// Voice needs no retransmission (lost packets are concealed), and with audio NACK on, the
// media library's receive side keeps a NACK list whose own checks end the process when a
// sender's sequence numbers jump back, which the network can cause. So NACK stays off for
// audio, in what we offer or answer and in what the other side does.
std::string strip_opus_nack(std::string_view sdp);

// Sets x-google-start-bitrate=<kbps> on the fmtp lines of the VP8, VP9, AV1, H264 and
// H265 payload types, adding an fmtp line where a payload type has none.
std::string munge_start_bitrate(std::string_view sdp, std::uint32_t kbps);

// The start bitrate in kbit/s for the published track's target bitrate: at most 90 % of
// the target, and for a camera at most a floor that falls from 1000 (set-up within
// 1.5 s) to 300 (3.5 s or more). None below 300 kbit/s or without a target.
std::optional<std::uint32_t> compute_start_bitrate(std::optional<std::uint64_t> target_bps, bool screen_share,
                                                   std::optional<std::chrono::nanoseconds> connection_setup_time);

// True when the offer names one of the video codecs the start bitrate applies to.
bool has_start_bitrate_codec(std::string_view sdp);

// Diagnostics: when the environment variable VOKARI_SDP_DIR names a directory, writes
// `sdp` into "<unix milliseconds>_<label>.sdp" there (owner-only file), the time read
// from `clock`'s wall clock. The dumps hold ICE
// passwords and DTLS fingerprints: keep the switch for diagnosing, never in normal use.
// Errors are ignored.
void dump_sdp(const rt::Clock& clock, std::string_view label, std::string_view sdp);

}  // namespace vokari::rtc_engine
