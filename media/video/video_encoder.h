#pragma once
// The video encoder factory the peer-connection factory must use. It wraps the media
// library's built-in encoders so that
//  - already encoded access units (EncodedAccessUnitBuffer) are sent as they are, by
//    every encoder (the wrapper accepts native buffers);
//  - the sender's packet-trailer step finds the metadata of each encoded frame (the
//    wrapper marks the thread while it hands an encoded image on; see capture_key.h);
//  - the encoder back end fixed on a sender ("x-rarizur-video-encoder-backend" on the
//    encoder choice, see rtp.h) reaches encoder creation;
//  - an H.264 encoder's built-in encoder is initialised only at its first picture in
//    memory: a stream of access units alone (our own encoder's share) never starts one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vokari::media {

inline constexpr const char* kEncoderBackendParameter = "x-rarizur-video-encoder-backend";

// Back-end codes and their parameter values ("software" for 1 ... "preencoded" for 6);
// none for 0 (automatic) and for unknown codes.
std::optional<std::string> encoder_backend_name(uint8_t code);

// Called with every format an encoder is created for (tests watch the back-end choice).
using EncoderCreationObserver = std::function<void(const webrtc::SdpVideoFormat&)>;

std::unique_ptr<webrtc::VideoEncoderFactory> create_video_encoder_factory(EncoderCreationObserver observer = {});

// A process-wide observer, called besides the factory's own (tests install one to see
// the back-end choice of senders made through the peer-connection factory).
void set_encoder_creation_observer(EncoderCreationObserver observer);

// Called whenever a built-in encoder inside the factory's encoders is initialised for a
// stream (tests count them: a stream fed access units alone starts none).
using EncoderStartObserver = std::function<void(const webrtc::VideoCodec&)>;
void set_encoder_start_observer(EncoderStartObserver observer);

// The encoder choice a sender gets for a fixed back end: the current codec with the
// back-end parameter.
std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> create_encoder_selector(std::string backend);

}  // namespace vokari::media
