#pragma once
// The waiting of the media library's signalling and worker threads: a thread that sleeps
// until a task is posted to it or its next delayed task is due, with no sockets.
//
// The library's own such server sets an event under its mutex, so the thread it wakes
// first runs into that mutex and sleeps again until the poster lets go of it: two thread
// switches per post instead of one. Every data packet we send is posted to the signalling
// thread, and every one received is posted there by the network thread. This one wakes
// the thread after letting go of the mutex.

#include <memory>

namespace rtc {
class SocketServer;
}

namespace vokari::media {

std::unique_ptr<::rtc::SocketServer> make_wake_once_server();

}  // namespace vokari::media
