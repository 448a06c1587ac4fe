#pragma once
// The microphone state every feature may change: the thread that captures our voice, and
// the microphone threads that are stopping.

#include "src/engine/call_engine.h"

namespace vokari::engine {

// Stops the running microphone thread, then starts a new one when the preview is wanted,
// or when `open` and a room is present.
void apply_mic_state(CallEngine& engine, bool open);

// Asks the running microphone thread to stop; it is joined once it has ended.
void stop_microphone(CallEngine& engine);

}  // namespace vokari::engine
