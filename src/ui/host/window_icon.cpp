/*
 * Turns the PNG linked into the executable into RGBA pixels for a window icon, using libpng's
 * simplified API. The embedded bytes go through the decoder, which reports failure as text; the
 * loader turns that into one warning and an empty icon, and a function-local static keeps the
 * result for the rest of the process.
 */
#include "src/ui/host/window_icon.h"

#include <png.h>

#include <memory>

#include "utils/log.h"

extern "C" const std::uint8_t vokari_icon_png[];
extern "C" const std::uint8_t vokari_icon_png_end[];

namespace vokari::ui::host {

std::span<const std::uint8_t> embedded_icon_png() {
  return {vokari_icon_png, static_cast<std::size_t>(vokari_icon_png_end - vokari_icon_png)};
}

std::expected<WindowIcon, std::string> decode_icon_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The reader's state is freed on every path, also when it failed half-way.
  const auto release = [](png_image* i) { png_image_free(i); };
  // Declared after `image`, so it is destroyed first and frees a struct that still exists.
  const std::unique_ptr<png_image, decltype(release)> guard(&image, release);
  if (png.empty()) return std::unexpected(std::string("no hay imagen"));
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return std::unexpected(std::string("no es un PNG legible: ") + image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
    return std::unexpected("tamaño de icono no admitido: " + std::to_string(image.width) + " × " +
                           std::to_string(image.height));
  }
  // Set between the two reads: `PNG_IMAGE_SIZE` and the final conversion both depend on it. A 256
  // × 256 icon takes 262144 bytes.
  image.format = PNG_FORMAT_RGBA;
  WindowIcon icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    return std::unexpected(std::string("PNG dañado: ") + image.message);
  }
  return icon;
}

WindowIcon load_window_icon(std::span<const std::uint8_t> png) {
  auto icon = decode_icon_png(png);
  if (!icon) {
    log::logger("ventana").warn("la ventana queda sin icono: {}", icon.error());
    return {};
  }
  return std::move(*icon);
}

const WindowIcon& program_icon() {
  // A failed decode is kept too, so the warning is not repeated.
  static const WindowIcon icon = load_window_icon(embedded_icon_png());
  return icon;
}

}  // namespace vokari::ui::host
