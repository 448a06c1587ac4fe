// File transfer from peers: the file-name a peer offers, through the cleaning and the
// numbering that turn it into a path in the downloads folder, and the chunk packets of the
// file. The first input byte picks the road:
//   0: chunk packets: the announced size (two bytes) and then packets, each a one-byte
//      length and the packet (transfer id, file bytes), written as they arrive;
//   1: a file name: the second byte says how many files of that name the folder already
//      holds (0 to 3), the rest is the peer's name.
// Invariants: the cleaned name is a single path component that fits a file name (at most
// 255 bytes, no '/', never "." or ".."); every name tried, the temporary one included,
// lies directly inside the downloads folder and fits 255 bytes; a file that takes more
// bytes than announced is refused; a file whose size and digest match gets its final name
// inside the folder, and one that does not (or whose transfer a refused chunk ended) leaves
// nothing behind.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/engine/file_transfer.h"
#include "src/proto/names.h"
#include "utils/hkdf.h"

using namespace vokari;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path f = [] {
    std::string t = (fs::temp_directory_path() / "vokari-fuzz-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    return fs::path(t) / "Downloads" / "Vokari";
  }();
  return f;
}

void inside(const fs::path& p) {
  if (p.parent_path() != folder()) std::abort();
  const std::string leaf = p.filename().string();
  if (leaf.empty() || leaf.size() > 255 || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos)
    std::abort();
}

void empty_folder() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove_all(e.path(), ec);
}

void check_name(std::uint8_t existing, std::string_view offered) {
  const std::string name = proto::safe_file_name(offered);
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    std::abort();
  if (proto::safe_file_name(name) != name) std::abort();  // cleaning a clean name changes nothing
  fs::create_directories(folder());
  for (std::uint32_t n = 1; n <= existing % 4; ++n) {
    const std::string taken = engine::numbered_file_name(name, n);
    inside(folder() / taken);
    std::ofstream(folder() / taken).put('x');  // a file of that name is there already
  }
  for (std::uint32_t n : {2u, 99u, 9999u}) inside(folder() / engine::numbered_file_name(name, n));
  auto file = engine::incoming_file_path(folder(), name, 3);
  if (!file) std::abort();  // a fresh folder always takes a cleaned name
  inside((*file)->temporary_path);
  inside((*file)->final_path);
  const std::uint8_t bytes[3] = {1, 2, 3};
  if (!engine::write_incoming_chunk(**file, bytes)) std::abort();
  auto done = engine::finish_incoming_file(**file, sha256(ByteView(bytes, 3)));
  if (!done) std::abort();
  inside(*done);
  if (!fs::exists(*done)) std::abort();
  file->reset();
  empty_folder();
}

void check_chunks(ByteView in) {
  if (in.size() < 2) return;
  const std::uint64_t size = in[0] | in[1] << 8;
  fs::create_directories(folder());
  auto file = engine::incoming_file_path(folder(), "datos.bin", size);
  if (!file) std::abort();
  Sha256 digest;
  std::uint64_t accepted = 0;
  bool refused = false;
  for (std::size_t at = 2; at < in.size() && !refused;) {
    const std::size_t n = std::min<std::size_t>(in[at], in.size() - at - 1);
    const ByteView packet = in.subspan(at + 1, n);
    at += 1 + n;
    if (packet.size() <= 3) continue;  // ignored, as the receiver does
    const ByteView bytes = packet.subspan(4);
    auto wrote = engine::write_incoming_chunk(**file, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    if (!wrote) {
      if (accepted + bytes.size() <= size) std::abort();  // refused although it fits
      refused = true;
      break;
    }
    if (accepted + bytes.size() > size) std::abort();  // took more than announced
    accepted += bytes.size();
    digest.update(bytes);
  }
  const fs::path temporary = (*file)->temporary_path;
  // A refused chunk ends the transfer there, as on the receiver: the file is dropped
  // without being finished.
  if (!refused) {
    auto done = engine::finish_incoming_file(**file, digest.finish());
    if (accepted == size) {
      if (!done) std::abort();
      inside(*done);
    } else if (done) {
      std::abort();
    }
  }
  file->reset();
  if (fs::exists(temporary)) std::abort();  // nothing half-written stays behind
  empty_folder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] % 2 == 0) {
    check_chunks(ByteView(data + 1, size - 1));
  } else {
    check_name(data[1], std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  }
  return 0;
}
