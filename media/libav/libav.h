#pragma once
// The codec libraries (libavcodec and libavutil), opened the first time a call needs
// them: the H.264 decoder of received screens and our own H.264 encoder. The program
// starts without them and without the many libraries they pull in.
//
// The functions of theirs that this program and the media library call are defined here
// under their own names and forward into the opened libraries, so code written against
// their headers needs no change. Before the libraries are open, or when they cannot be
// opened, those functions fail as the libraries themselves fail (a null pointer, a
// negative error code) and do nothing else.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vokari::media::libav {

// Opens both libraries and resolves every function this program calls, once per process;
// later calls give the first call's result. The error says which library, and why it
// could not be used (missing, a function missing, or a version other than the one built
// against). Safe from any thread.
std::expected<void, std::string> load();

// Why a library of version `runtime` cannot stand in for the `built` one (both as the
// libraries encode them: major << 16 | minor << 8 | micro): another major version, or an
// older minor one. None when it can.
std::optional<std::string> version_refusal(std::string_view library, unsigned runtime, unsigned built);

}  // namespace vokari::media::libav
