/*
 * Turns the selected participant's shared-screen frames into OpenGL textures and paints them over
 * black. On a draw, draw_remote_view empties the row's frame slot, upload_screen_frame converts
 * the picture into the caller's pixel buffer and updates or remakes the texture, and painting then
 * works from the texture map alone. Because the map outlives the draw, a pass without a new frame
 * repaints the last one. Drawing never prunes the map: release_departed has to be called for
 * people who left.
 */
#include "src/ui/remote_view.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "src/ui/host/fonts.h"
#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"

namespace vokari::ui {

namespace {

// Keeps no list of what it made: the ids live in the caller's map and destroying the store deletes
// no texture, so each id must go through release.
class GlTextureStore final : public TextureStore {
 public:
  std::uint32_t create(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                       bool mipmaps) override {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) return 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    unpack();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    filter(mipmaps);
    return texture;
  }
  void replace(std::uint32_t texture, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
               bool mipmaps) override {
    glBindTexture(GL_TEXTURE_2D, texture);
    unpack();
    // Writes into the storage made by create, so the size must equal the one given there;
    // upload_screen_frame compares both sides first.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                    GL_UNSIGNED_BYTE, rgba.data());
    filter(mipmaps);
  }
  void release(std::uint32_t texture) override {
    const GLuint t = texture;
    glDeleteTextures(1, &t);
  }
  std::uint32_t max_size() override {
    if (max_size_ == 0) {
      GLint m = 0;
      glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m);
      max_size_ = m > 0 ? static_cast<std::uint32_t>(m) : 2048;  // the least any GL 3 context has
    }
    return max_size_;
  }

 private:
  static void unpack() {
    // These settings belong to the whole context, so a row length or skip left by other GL code
    // would make an upload read the wrong bytes. Alignment 4 always fits, as a row is width × 4
    // bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  }
  static void filter(bool mipmaps) {
    if (mipmaps) {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
      glGenerateMipmap(GL_TEXTURE_2D);
    } else {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    }
    if (mipmaps) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1000);
  }
  std::uint32_t max_size_ = 0;
};

}  // namespace

std::shared_ptr<TextureStore> gl_texture_store() { return std::make_shared<GlTextureStore>(); }

bool wants_mipmaps(std::uint32_t width, std::uint32_t height, float view_width, float view_height) {
  // 1920 × 1080 in a 1280 × 720 view compares 1881.6 with 1280 and 1058.4 with 720, so mipmaps are
  // used; in a 1900 × 1060 view both comparisons fail.
  return static_cast<float>(width) * 0.98f > view_width && static_cast<float>(height) * 0.98f > view_height;
}

Rect fit_image(Rect view, std::uint32_t width, std::uint32_t height) {
  const float tw = static_cast<float>(width), th = static_cast<float>(height);
  // The smaller ratio makes both sides fit: 1920 × 1080 in a 1000 × 1000 view gives k = 0.52, an
  // image of 1000 × 562.5 with 218.75 free above and below. Neither side may be 0; usable_frame
  // keeps such sizes out of the map.
  const float k = std::min(view.width() / tw, view.height() / th);
  const ImVec2 c = view.centre();
  return {c.x - tw * k / 2, c.y - th * k / 2, c.x + tw * k / 2, c.y + th * k / 2};
}

bool usable_frame(const PlaneShape& shape, std::uint32_t max_size) {
  if (shape.width == 0 || shape.height == 0) return false;
  if (shape.width > max_size || shape.height > max_size) return false;
  // Half the width rounded up: a picture 5 wide needs 3 chroma samples per row.
  const std::uint32_t chroma_width = shape.width / 2 + shape.width % 2;
  return shape.stride_y >= shape.width && shape.stride_u >= chroma_width && shape.stride_v >= chroma_width;
}

bool upload_screen_frame(TextureStore& store, std::map<engine::PersonKey, ScreenTexture>& textures,
                         const engine::PersonKey& person, engine::ScreenPicture& frame, float view_width,
                         float view_height, std::vector<std::uint8_t>& pixels) {
  // Size first: a frame that can never be a texture is not converted at all.
  const std::uint32_t max_size = store.max_size();
  if (frame.width() == 0 || frame.height() == 0 || frame.width() > max_size || frame.height() > max_size) return false;
  const engine::PictureLayout layout = frame.layout();
  const PlaneShape shape{layout.width, layout.height, layout.stride_y, layout.stride_u, layout.stride_v};
  if (!usable_frame(shape, max_size)) return false;
  const std::uint32_t w = shape.width, h = shape.height;
  // The product is widened to size_t first, since 32768 × 32768 × 4 no longer fits in 32 bits.
  // Frames of an unchanged size reuse the buffer's memory.
  pixels.resize(std::size_t{w} * h * 4);
  frame.write_rgba(pixels, w * 4);
  const bool mipmaps = wants_mipmaps(w, h, view_width, view_height);
  auto it = textures.find(person);
  if (it != textures.end() && it->second.width == w && it->second.height == h) {
    store.replace(it->second.texture, w, h, pixels, mipmaps);
    return true;
  }
  const std::uint32_t texture = store.create(w, h, pixels, mipmaps);
  // The old texture has the wrong size for this person now, so it goes even when create failed;
  // the view then shows its waiting text until a later frame succeeds.
  if (it != textures.end()) {
    store.release(it->second.texture);
    textures.erase(it);
  }
  if (texture == 0) return false;
  textures[person] = ScreenTexture{texture, w, h};
  return true;
}

std::unique_ptr<engine::ScreenPicture> take_frame(engine::ScreenFrameSlot& slot) {
  std::unique_ptr<engine::ScreenPicture> taken;
  std::lock_guard lock(slot.mutex);
  // Only pointers change hands under the lock; the slow conversion runs after it is released.
  taken.swap(slot.frame);
  return taken;
}

void release_departed(TextureStore& store, std::map<engine::PersonKey, ScreenTexture>& textures,
                      const std::vector<engine::ParticipantRow>& participants) {
  for (auto it = textures.begin(); it != textures.end();) {
    const bool present = std::any_of(participants.begin(), participants.end(),
                                     [&](const engine::ParticipantRow& r) { return r.key == it->first; });
    if (present) {
      ++it;
      continue;
    }
    // The id is read from the entry, so release comes before erase, which hands back the next
    // iterator.
    store.release(it->second.texture);
    it = textures.erase(it);
  }
}

RemoteViewResult draw_remote_view(RemoteViewApp& app, const engine::ParticipantRow& row, Rect view,
                                  float pixels_per_point) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  host::fill_opaque(painter, view.left, view.top, view.right, view.bottom, 0, 0, 0);
  if (!app.store) app.store = gl_texture_store();
  if (row.frame_slot) {
    // The upload's result is ignored on purpose: what to paint is decided by the map lookup below.
    if (auto frame = take_frame(*row.frame_slot)) {
      upload_screen_frame(*app.store, app.textures, row.key, *frame, pixels_per_point * view.width(),
                          pixels_per_point * view.height(), app.pixels);
    }
  }
  const auto it = app.textures.find(row.key);
  if (it == app.textures.end()) {
    const std::string text =
        "Esperando la pantalla de " + clean_utf8(row.name.substr(0, std::min<std::size_t>(row.name.size(), 4096)));
    ImFont* f = font(host::Family::Regular, 16.0f);
    const float w = line_width(f, 16.0f, text, view.width());
    const ImVec2 c = view.centre();
    draw_outside_text(painter, f, 16.0f, {std::max(view.left, c.x - w / 2), c.y - 16.0f / 2 - 1.0f},
                      opaque(colour::muted_text), text, {view.left, view.top, view.right, view.bottom});
    return {};
  }
  const Rect image = fit_image(view, it->second.width, it->second.height);
  painter->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(it->second.texture)), image.min(),
                    image.max(), {0, 0}, {1, 1}, IM_COL32(255, 255, 255, 255));
  return {.image = image};
}

}  // namespace vokari::ui
