// The window's icon: the PNG built into the program decodes to the 256 px RGBA image of
// the logo, and images that are cut short, garbled, not PNG or too large give no icon,
// with one log line and no crash.

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "src/ui/host/window_icon.h"
#include "tests/support/log_capture.h"

namespace vokari::ui::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the most significant byte first, the order PNG uses for its integers: 513 (0x201) becomes
// 00 00 02 01.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length field counts only the data, while the checksum covers the type and the data but not
// the length. `type` must point to at least four characters, since exactly four are copied.
void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A grey PNG of `width` × `height` whose header is true to its size; its pixel rows are
// only made up to `rows` (a header may promise more than the file holds).
Bytes grey_png(std::uint32_t width, std::uint32_t height, std::uint8_t value, std::uint32_t rows) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  // With the two sizes these five bytes make up the 13 that IHDR must have: depth, colour type,
  // compression, filter method, interlace.
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
  chunk(out, "IHDR", header);
  Bytes raw;
  for (std::uint32_t y = 0; y < rows; ++y) {
    // Every row is led by its filter byte, so it takes width + 1 bytes: a 16 × 16 header with 3
    // rows gets 51 raw bytes where a decoder expects 272.
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), width, value);
  }
  // `size` goes in as the worst-case capacity and comes back as the length really used; without
  // the resize below, unused zero bytes would end up inside IDAT.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

// Rows are packed without padding, four bytes a pixel. Nothing is bounds-checked here, so callers
// assert the size of `rgba` first.
std::array<std::uint8_t, 4> pixel(const WindowIcon& icon, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(WindowIcon, TheEmbeddedImageIsTheLogoIn256PixelRgba) {
  const auto png = embedded_icon_png();
  ASSERT_GT(png.size(), 8u);
  testkit::LogCapture log("ventana");
  const WindowIcon icon = load_window_icon(png);
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  EXPECT_TRUE(log.lines().empty());
  using P = std::array<std::uint8_t, 4>;
  EXPECT_EQ(pixel(icon, 0, 0), (P{0, 0, 0, 0})) << "the rounded corner is transparent";
  EXPECT_EQ(pixel(icon, 20, 128), (P{14, 15, 16, 255})) << "the dark panel";
  for (int y : {80, 128, 176}) EXPECT_EQ(pixel(icon, 128, y), (P{61, 198, 112, 255})) << "bar at y " << y;
  EXPECT_EQ(pixel(icon, 128, 104), (P{14, 15, 16, 255})) << "the gap between two bars";
}

TEST(WindowIcon, ImagesThatDoNotDecodeGiveNoIcon) {
  const auto good = embedded_icon_png();
  const Bytes icon(good.begin(), good.end());
  auto cut = [&](std::size_t n) { return Bytes(icon.begin(), icon.begin() + static_cast<long>(n)); };
  // XOR with a non-zero value is certain to change the byte, and the length stays the same, so
  // only the content is wrong.
  auto flip = [&](std::size_t at) {
    Bytes b = icon;
    b[at] ^= 0x5a;
    return b;
  };
  struct Case {
    const char* name;
    Bytes png;
  };
  // The offsets follow the PNG layout: 8 signature bytes, 4 of length and 4 of type put the width
  // at 16 to 19 and the height after it. So cut(20) ends just before the height, and flip(18)
  // alters the width.
  const Case cases[] = {
      {"empty", {}},
      {"the signature alone", cut(8)},
      {"cut inside the header", cut(20)},
      {"cut half-way through the pixels", cut(icon.size() / 2)},
      {"the last pixel bytes missing", cut(icon.size() - 20)},
      {"a header byte garbled (its check sum fails)", flip(18)},
      {"a pixel byte garbled (its check sum fails)", flip(icon.size() / 2)},
      {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"text", {'<', 's', 'v', 'g', '>'}},
      {"a header promising 4096 × 4096", grey_png(4096, 4096, 7, 1)},
      {"a header promising 513 × 1", grey_png(513, 1, 7, 1)},
      {"a header promising more rows than it holds", grey_png(16, 16, 7, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_icon_png(c.png).has_value());
    // Created after the direct decode and anew for each case, so the single line counted below
    // comes from load_window_icon alone.
    testkit::LogCapture log("ventana");
    const WindowIcon loaded = load_window_icon(c.png);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(loaded.width, 0);
    EXPECT_EQ(loaded.height, 0);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(WindowIcon, OtherColourTypesAndSizesComeOutAsRgba) {
  struct Case {
    std::uint32_t width, height;
  };
  // 512 is accepted here on either side, while 513 is refused in the test above; together they pin
  // the limit.
  for (const Case c : {Case{1, 1}, Case{512, 2}, Case{3, 512}}) {
    SCOPED_TRACE(std::to_string(c.width) + " × " + std::to_string(c.height));
    const auto icon = decode_icon_png(grey_png(c.width, c.height, 200, c.height));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->width, static_cast<int>(c.width));
    EXPECT_EQ(icon->height, static_cast<int>(c.height));
    ASSERT_EQ(icon->rgba.size(), std::size_t{c.width} * c.height * 4);
    // The last pixel depends on the whole row layout: for 3 × 512 it is (2, 511), at byte (511 * 3
    // + 2) * 4 = 6140 of 6144. Grey 200 is repeated in red, green and blue, and alpha is 255
    // because the source has none.
    EXPECT_EQ(pixel(*icon, static_cast<int>(c.width) - 1, static_cast<int>(c.height) - 1),
              (std::array<std::uint8_t, 4>{200, 200, 200, 255}));
  }
}

}  // namespace
}  // namespace vokari::ui::host
