/*
 * Ends both directions of a socket, doing nothing for a negative descriptor.
 */
#include "platform/net/socket_interrupt.h"

#include <sys/socket.h>

namespace vokari::platform {

void interrupt_socket(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

}  // namespace vokari::platform
