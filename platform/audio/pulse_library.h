#pragma once
// The sound server's client library (libpulse), opened the first time sound is used, on
// whichever thread uses it first: the program starts without it and without the twenty
// libraries it pulls in.
//
// The functions of the library that this program calls are defined here under their own
// names and forward into the opened library, so code written against its headers needs no
// change. When it cannot be opened, those functions fail as the library itself fails (a
// null object, a negative result, a failed state) and do nothing else.

#include <expected>
#include <string>

namespace vokari::platform::audio::pulse {

// Opens the library and resolves every function this program calls, once per process;
// later calls give the first call's result. The error names the library and says why it
// could not be used. Safe from any thread.
std::expected<void, std::string> load_library();

}  // namespace vokari::platform::audio::pulse
