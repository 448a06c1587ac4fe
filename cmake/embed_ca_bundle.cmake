# Writes a C++ source that holds the public root certificates as one PEM text.
# Run in script mode: cmake -DIN=<bundle> -DOUT=<file.cpp> -P embed_ca_bundle.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from the system's public root certificates. Do not edit.
#include <cstddef>
namespace vokari::tls::detail {
extern const unsigned char kBuiltinRoots[] = {
${bytes}
0x00};
extern const std::size_t kBuiltinRootsSize = sizeof(kBuiltinRoots) - 1;
}  // namespace vokari::tls::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
