#pragma once
// What an audio thread asks of the system for itself.

#include <string_view>

namespace vokari::platform::audio {

// Names the calling thread. The system keeps 15 bytes of a name; longer names are cut
// there for the system only (logs keep the full name).
void set_thread_name(std::string_view name);

// Asks for real-time scheduling for the calling thread, as audio threads do; a refusal is
// ignored.
void request_audio_priority();

}  // namespace vokari::platform::audio
