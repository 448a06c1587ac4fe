// Signalling server message decoder: any input either fails with one of the decoding
// codes or decodes to a message that can be described; decoding is deterministic.

#include <cstdint>
#include <cstdlib>

#include "src/proto/signal_messages.h"

using namespace vokari::signal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_server_message(ByteView(data, size));
  if (!decoded) {
    switch (vokari::proto::code(decoded.error())) {
      case 4:
      case 5:
      case 8:
      case 9:
      case 14: return 0;
      default: std::abort();  // no other code may come out of this decoder
    }
  }
  (void)describe(*decoded);
  auto again = decode_server_message(ByteView(data, size));
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
