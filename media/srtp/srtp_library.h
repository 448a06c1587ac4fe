#pragma once
// The media encryption library (libsrtp2), opened the first time a peer connection is
// made: the program starts without it and without the five libraries it pulls in.
//
// The functions of it that the media library calls are defined here under their own names
// and forward into the opened library, so the media library needs no change. When it
// cannot be opened, those functions fail as the library itself fails (an error status, a
// null pointer) and do nothing else.

#include <expected>
#include <string>

namespace vokari::media::srtp {

// Opens the library and resolves every function the media library calls, once per
// process; later calls give the first call's result. The error names the library and says
// why it could not be used. Safe from any thread.
std::expected<void, std::string> load_library();

}  // namespace vokari::media::srtp
