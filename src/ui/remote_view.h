#pragma once
// The remote screen view: the selected person's newest screen frame, taken from their
// frame slot, turned into R, G, B, A pixels and kept as one texture per person (updated in
// place while the size stays, replaced when it changes), painted aspect-fitted into the
// view. Textures live in the window's GL context and are touched on the main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/engine/call_state.h"
#include "src/engine/screen_picture.h"
#include "src/ui/screen_records.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// Where the textures live: the window's GL context, or a test's stand-in.
class TextureStore {
 public:
  virtual ~TextureStore() = default;
  // A new texture of `width` × `height` R, G, B, A pixels; 0 when none could be made.
  virtual std::uint32_t create(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                               bool mipmaps) = 0;
  // The texture's image and filtering replaced in place (same size).
  virtual void replace(std::uint32_t texture, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba, bool mipmaps) = 0;
  virtual void release(std::uint32_t texture) = 0;
  // The largest width or height a texture may have.
  virtual std::uint32_t max_size() = 0;
};

// The store of the current GL context (main thread only).
std::shared_ptr<TextureStore> gl_texture_store();

// Whether a `width` × `height` image shown in a view of `view_width` × `view_height`
// pixels gets mipmaps: only when it is shown more than 2 % smaller both ways.
bool wants_mipmaps(std::uint32_t width, std::uint32_t height, float view_width, float view_height);

// The image rect of a `width` × `height` texture fitted into `view`, centred.
Rect fit_image(Rect view, std::uint32_t width, std::uint32_t height);

// The plane layout of an I420 frame as it arrives.
struct PlaneShape {
  std::uint32_t width = 0, height = 0;
  std::uint32_t stride_y = 0, stride_u = 0, stride_v = 0;
};
// Whether a frame of that shape can become a texture: not empty, no side above
// `max_size`, and rows that hold the picture's width. Anything else is skipped (the view
// keeps what it showed, or its waiting text).
bool usable_frame(const PlaneShape& shape, std::uint32_t max_size);

// Puts `frame` into the person's texture; false when the frame was skipped. `view_*` are
// the view's size in pixels (for the mipmap rule); `pixels` is the caller's scratch.
bool upload_screen_frame(TextureStore& store, std::map<engine::PersonKey, ScreenTexture>& textures,
                         const engine::PersonKey& person, engine::ScreenPicture& frame, float view_width,
                         float view_height, std::vector<std::uint8_t>& pixels);

// Takes the newest frame out of the slot (the slot is left empty); none when it holds none.
std::unique_ptr<engine::ScreenPicture> take_frame(engine::ScreenFrameSlot& slot);

// Releases the textures of people who are no longer in `participants`.
void release_departed(TextureStore& store, std::map<engine::PersonKey, ScreenTexture>& textures,
                      const std::vector<engine::ParticipantRow>& participants);

// The window's fields the view reads and changes: the store of its textures (made on first
// use), the shown screens' textures by person, and the conversion's scratch.
struct RemoteViewApp {
  std::shared_ptr<TextureStore>& store;
  std::map<engine::PersonKey, ScreenTexture>& textures;
  std::vector<std::uint8_t>& pixels;
};

// Where the view painted the person's screen; none while it waits for one.
struct RemoteViewResult {
  std::optional<Rect> image;
};

// The view V for the selected row: black, the person's screen (taking a new frame first)
// or "Esperando la pantalla de …" (then `image` is none). `pixels_per_point` converts V
// to pixels.
RemoteViewResult draw_remote_view(RemoteViewApp& app, const engine::ParticipantRow& row, Rect view,
                                  float pixels_per_point);

}  // namespace vokari::ui
