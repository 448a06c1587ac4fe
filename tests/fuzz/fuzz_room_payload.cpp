// Room payload decoder: any input either fails with a known code or decodes to a value
// whose encoding decodes back to the same value.

#include <cstdint>
#include <cstdlib>

#include "src/proto/payload.h"

using namespace vokari::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_room_payload(ByteView(data, size));
  if (!decoded) {
    switch (decoded.error()) {
      case DecodeError::Truncated:
      case DecodeError::BadVarint:
      case DecodeError::BadBool:
      case DecodeError::BadUtf8:
      case DecodeError::BadTag: return 0;
      default: std::abort();  // no optional in a payload: code 9 cannot occur
    }
  }
  const Bytes encoded = encode_room_payload(*decoded);
  if (encoded.size() > size) std::abort();  // the shortest form is never longer
  auto again = decode_room_payload(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
