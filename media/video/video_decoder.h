#pragma once
// The decoders of received video: the media library's own, with its H.264 decoder's codec
// libraries opened when the first H.264 decoder is made (media/libav/libav.h). When they
// cannot be opened, no H.264 decoder is made and the reason is logged once.

#include <memory>

#include "api/video_codecs/video_decoder_factory.h"

namespace vokari::media {

std::unique_ptr<webrtc::VideoDecoderFactory> create_video_decoder_factory();

}  // namespace vokari::media
