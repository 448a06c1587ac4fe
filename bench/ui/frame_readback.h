// The pixels of a finished frame, read back at the end of its draw lists, for the tools that
// write scenes out to compare two builds pixel for pixel.
#pragma once

#include <GL/gl.h>
#include <imgui.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace vokari::ui::bench {

struct FrameReadback {
  std::vector<unsigned char> rgba;  // rows from the bottom
  int width = 0;
  int height = 0;

  // Asks for the read once everything drawn so far in this frame is on the target.
  void queue() {
    ImGui::GetForegroundDrawList()->AddCallback(
        [](const ImDrawList*, const ImDrawCmd* cmd) {
          auto* self = static_cast<FrameReadback*>(cmd->UserCallbackData);
          GLint vp[4];
          glGetIntegerv(GL_VIEWPORT, vp);
          self->width = vp[2];
          self->height = vp[3];
          self->rgba.assign(static_cast<std::size_t>(vp[2]) * vp[3] * 4, 0);
          glReadPixels(0, 0, vp[2], vp[3], GL_RGBA, GL_UNSIGNED_BYTE, self->rgba.data());
        },
        this);
  }

  // Writes the raw RGBA bytes to `path`.
  void save(const std::string& path) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
  }
};

}  // namespace vokari::ui::bench
