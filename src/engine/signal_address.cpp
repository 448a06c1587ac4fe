/*
 * Builds the signalling URL by joining strings; the host goes unchecked.
 */
#include "src/engine/signal_address.h"

namespace vokari::engine {

std::string signalling_address(std::string_view host) { return "wss://" + std::string(host) + "/ws"; }

}  // namespace vokari::engine
