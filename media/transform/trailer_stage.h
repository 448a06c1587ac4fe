#pragma once
// Putting a packet-trailer step on a frame-transformer chain, for the areas whose senders
// and receivers own the chains (media/peer/rtp.cpp) and for a handler on a chain of its own.

#include <memory>

#include "media/transform/frame_transformer.h"
#include "media/transform/packet_trailer.h"

namespace vokari::media {

// A new handler whose step is installed on `chain` (replacing the trailer step it had).
PacketTrailerHandler attach_packet_trailer(std::shared_ptr<FrameTransformerChain> chain);

}  // namespace vokari::media
