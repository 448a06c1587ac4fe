/*
 * Keeps a drawing in a GL texture by pointing the toolkit's renderer at a framebuffer of its own.
 * A paint sizes the texture, records the caller's shapes in a separate draw list, renders it and
 * puts the previous framebuffer binding back; show() adds the texture to a painter as one image.
 * The define must precede the GL headers, which declare the framebuffer calls only with it.
 */
#define GL_GLEXT_PROTOTYPES
#include "src/ui/host/painted_layer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>

namespace vokari::ui::host {

// Needs the GL context the layer was painted in to be current: contexts can share textures but not
// framebuffer objects.
PaintedLayer::~PaintedLayer() {
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
}

void PaintedLayer::paint(ImVec2 min, ImVec2 max, const std::function<void(ImDrawList*)>& paint, bool clear) {
  const ImGuiIO& io = ImGui::GetIO();
  const float scale = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f;
  const int width = static_cast<int>(std::lround((max.x - min.x) * scale));
  const int height = static_cast<int>(std::lround((max.y - min.y) * scale));
  // Leaves the picture as it was, even with `clear` set.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return;

  if (width != width_ || height != height_ || texture_ == 0) {
    if (texture_ == 0) glGenTextures(1, &texture_);
    if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
    GLint previous_texture = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_texture);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_texture));
    width_ = width;
    height_ = height;
    // The new storage has undefined contents until it is cleared.
    clear = true;
  }

  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  // The font atlas also holds the white pixel that solid shapes sample.
  list.PushTextureID(io.Fonts->TexID);
  list.PushClipRect(min, max);
  paint(&list);
  ImDrawList* lists[] = {&list};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.TotalVtxCount = list.VtxBuffer.Size;
  data.TotalIdxCount = list.IdxBuffer.Size;
  // Callers keep window coordinates: with min at (100, 50), a point drawn there lands in the
  // picture's top left corner.
  data.DisplayPos = min;
  data.DisplaySize = {max.x - min.x, max.y - min.y};
  data.FramebufferScale = {scale, scale};

  GLint previous_framebuffer = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous_framebuffer);
  GLfloat previous_clear[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, previous_clear);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
  // A scissor box still in force would confine the clear to part of the picture.
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, width, height);
  if (clear) {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (data.TotalVtxCount > 0) ImGui_ImplOpenGL3_RenderDrawData(&data);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previous_framebuffer));
  glClearColor(previous_clear[0], previous_clear[1], previous_clear[2], previous_clear[3]);
  ++repaints_;
}

// AddImage only records the texture's number; it is read when the frame renders, so the layer has
// to live until then.
void PaintedLayer::show(ImDrawList* painter, ImVec2 min, ImVec2 max) const {
  if (texture_ == 0) return;
  // The framebuffer's first row is the picture's bottom.
  painter->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture_)), min, max, {0, 1}, {1, 0});
}

}  // namespace vokari::ui::host
