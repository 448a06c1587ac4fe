// Envelope decoder: any input either fails or decodes to an envelope whose encoding
// decodes back to the same envelope.

#include <cstdint>
#include <cstdlib>

#include "src/proto/sealed.h"

using namespace vokari::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(ByteView(data, size));
  auto decoded = decode_envelope(r);
  if (!decoded) return 0;
  if (r.position() > size) std::abort();
  const Bytes encoded = encode_envelope(*decoded);
  auto again = decode_envelope(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
