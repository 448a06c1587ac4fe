#pragma once
// Ending a blocking socket read from another thread.

namespace vokari::platform {

// Shuts both directions of the connected socket `fd` down: a read blocked on it in
// another thread returns at once as at the end of the stream. The descriptor stays open
// and owned by whoever owns it. Failures (a socket already closed) are ignored.
void interrupt_socket(int fd);

}  // namespace vokari::platform
