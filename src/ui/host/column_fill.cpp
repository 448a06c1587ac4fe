/*
 * Draws each level graph as one rectangle whose fragment shader looks up the filled rows and
 * colour of its pixel column in a texture. `begin_frame` empties the queue, `add` appends columns
 * and places a callback in the painter, and `draw` runs when the renderer reaches that callback.
 * The first callback of a frame uploads the columns of all graphs together, so every `add` must
 * come before rendering starts. The define has to precede the GL headers, which declare the newer
 * functions only when it is set.
 */
#define GL_GLEXT_PROTOTYPES
#include "src/ui/host/column_fill.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>

namespace vokari::ui::host {

namespace {

// The fragment shader has this width built in as `& 4095` and `>> 12`, so they must change
// together. Texel 5000 lies in row 1 at position 904.
constexpr int kRowTexels = 4096;

// A window coordinate as the renderer snaps it (1/256 pixel, half a pixel off so that
// pixel centres fall on whole units): the toolkit's vertex shader (a multiply, then an
// add) and the viewport (a fused multiply-add), rounded to nearest even. Shown exact
// against the renderer's own pixels, edges near the rounding points included.
long snapped(float v, float scale, float offset, float half, float centre) {
  const float ndc = v * scale + offset;
  const float window = std::fma(ndc, half, centre);
  return std::lrint((window - 0.5f) * 256.0f);
}

// Floor division by 256 (edges may lie left of or above the window).
long floor256(long v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }

// Needs no vertex buffer: vertex numbers 0 to 3 give left-bottom, right-bottom, left-top and
// right-top, the order a triangle strip wants.
const char* const kVertexShader = R"(#version 330 core
uniform vec4 box;  // left, bottom, right, top in clip space
void main() {
  gl_Position = vec4((gl_VertexID & 1) != 0 ? box.z : box.x, (gl_VertexID & 2) != 0 ? box.w : box.y, 0.0, 1.0);
}
)";

// GL counts rows from the bottom and the spans count from the top, hence the flip through
// `height`. An empty column is stored as 0, so its bottom is 0 and every row is discarded. The
// colour is unpacked with red in the lowest byte.
const char* const kFragmentShader = R"(#version 330 core
uniform usampler2D columns;
uniform int first;   // this draw's first texel
uniform int left;    // its first pixel column
uniform int height;  // the viewport's rows
out vec4 colour;
void main() {
  int i = first + int(gl_FragCoord.x) - left;
  uvec2 t = texelFetch(columns, ivec2(i & 4095, i >> 12), 0).rg;
  int row = height - 1 - int(gl_FragCoord.y);
  if (row < int(t.r & 0xffffu) || row >= int(t.r >> 16)) discard;
  colour = vec4(uvec4(t.g, t.g >> 8, t.g >> 16, t.g >> 24) & 0xffu) / 255.0;
}
)";

unsigned compile(unsigned kind, const char* source) {
  const GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  return s;
}

}  // namespace

// An edge at 10.5 snaps to 2560, exactly 10 units. As a left edge it gives 10, so column 10,
// centred there, is in; as a right edge it gives an end of 10, so that column is out. Vertically
// the same value gives 11: row 10 is out below a top edge and in above a bottom edge. Rectangles
// sharing an edge therefore neither overlap nor leave a gap.
PixelBox painted_box(ImVec2 min, ImVec2 max) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 pos = ImGui::GetMainViewport()->Pos;
  // The toolkit's projection and viewport, as its renderer sets them.
  const float l = pos.x, r = pos.x + io.DisplaySize.x, t = pos.y, b = pos.y + io.DisplaySize.y;
  // Keep these forms: an algebraically equal rewrite can round differently and move an edge by a
  // pixel.
  const float sx = 2.0f / (r - l), ox = (r + l) / (l - r), sy = 2.0f / (t - b), oy = (t + b) / (b - t);
  const auto width = static_cast<float>(static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x));
  const auto height = static_cast<float>(static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
  const float hx = width / 2.0f, hy = height / 2.0f;
  const long x0 = snapped(min.x, sx, ox, hx, hx), x1 = snapped(max.x, sx, ox, hx, hx);
  const long y0 = snapped(min.y, sy, oy, -hy, hy), y1 = snapped(max.y, sy, oy, -hy, hy);
  // Centres on the left edge count in, on the right out; on the top out, on the bottom in.
  return {static_cast<int>(-floor256(-x0)), static_cast<int>(floor256(y0) + 1), static_cast<int>(-floor256(-x1)),
          static_cast<int>(floor256(y1) + 1)};
}

// The names stay 0 until the first upload, so a window that never drew a graph makes no GL call
// here.
ColumnFills::~ColumnFills() {
  if (program_ != 0) glDeleteProgram(program_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  if (vertex_array_ != 0) glDeleteVertexArrays(1, &vertex_array_);
}

// Draw commands of the last frame still point into `passes_`, so call this only once that frame
// has been rendered. The GL objects are kept.
void ColumnFills::begin_frame() {
  texels_.clear();
  passes_.clear();
  uploaded_ = false;
}

void ColumnFills::add(ImDrawList* painter, int first_column, std::span<const ColumnSpan> columns) {
  // The starting values describe an empty range; if no column has rows, `bottom` stays below `top`
  // and no command is queued.
  int top = 0xffff, bottom = 0;
  for (const ColumnSpan& c : columns) {
    if (c.bottom <= c.top) continue;
    top = std::min<int>(top, c.top);
    bottom = std::max<int>(bottom, c.bottom);
  }
  if (bottom <= top) return;
  // The callback keeps this pass's address. A deque leaves its elements in place as it grows at
  // the end; a vector could move them.
  Pass& p = passes_.emplace_back();
  p.owner = this;
  p.offset = static_cast<int>(texels_.size() / 2);
  p.first_column = first_column;
  // Empty columns count too, since the shader finds a column by its distance from the first one.
  p.count = static_cast<int>(columns.size());
  p.top = top;
  p.bottom = bottom;
  for (const ColumnSpan& c : columns) {
    // Rows 10 to 30 become 10 + 30 × 65536 = 1966090.
    texels_.push_back(c.bottom > c.top ? std::uint32_t{c.top} | std::uint32_t{c.bottom} << 16 : 0);
    texels_.push_back(c.colour);
  }
  painter->AddCallback(&ColumnFills::draw, &p);
}

void ColumnFills::upload() {
  // `program_` also stands for the vertex array and the texture: all are made together, once.
  if (program_ == 0) {
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader), fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    program_ = glCreateProgram();
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    glLinkProgram(program_);
    // The shaders are attached, so GL keeps them until the program itself is deleted.
    glDeleteShader(vs);
    glDeleteShader(fs);
    u_first_ = glGetUniformLocation(program_, "first");
    u_left_ = glGetUniformLocation(program_, "left");
    u_height_ = glGetUniformLocation(program_, "height");
    u_box_ = glGetUniformLocation(program_, "box");
    u_columns_ = glGetUniformLocation(program_, "columns");
    // Holds no attributes, but the core profile refuses to draw without a vertex array bound.
    glGenVertexArrays(1, &vertex_array_);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Integer textures can't be filtered; with the default filters the texture would be incomplete
    // and its texels unreadable.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  }
  // Whole rows of texels, the last one padded.
  const int count = static_cast<int>(texels_.size() / 2);
  // 5000 columns need 2 rows, so the vector grows to 16384 values for the upload, which reads
  // whole rows.
  const int rows = (count + kRowTexels - 1) / kRowTexels;
  texels_.resize(static_cast<std::size_t>(rows) * kRowTexels * 2, 0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32UI, kRowTexels, rows, 0, GL_RG_INTEGER, GL_UNSIGNED_INT, texels_.data());
  // The padding goes again, so `texels()` shows only what was queued.
  texels_.resize(static_cast<std::size_t>(count) * 2);
  uploaded_ = true;
}

void ColumnFills::draw(const ImDrawList*, const ImDrawCmd* cmd) {
  const Pass& p = *static_cast<const Pass*>(cmd->UserCallbackData);
  ColumnFills& self = *p.owner;
  const ImDrawData* data = ImGui::GetDrawData();
  // The renderer goes on with its own shapes after the callback, so the bindings changed here are
  // read first and put back at the end.
  GLint program = 0, vertex_array = 0, active = 0, viewport[4] = {};
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glActiveTexture(GL_TEXTURE1);
  GLint texture = 0;
  // Bindings belong to the active unit, so this must follow the switch to unit 1; the upload binds
  // there too.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  if (!self.uploaded_) self.upload();

  // The scissor the toolkit's renderer sets for its own shapes under this clip.
  const ImVec2 off = data->DisplayPos, scale = data->FramebufferScale;
  const ImVec2 clip_min((cmd->ClipRect.x - off.x) * scale.x, (cmd->ClipRect.y - off.y) * scale.y);
  const ImVec2 clip_max((cmd->ClipRect.z - off.x) * scale.x, (cmd->ClipRect.w - off.y) * scale.y);
  const int fb_height = static_cast<int>(data->DisplaySize.y * scale.y);
  if (clip_max.x > clip_min.x && clip_max.y > clip_min.y) {
    // The scissor's origin is the lower left corner, so its y comes from the clip's bottom edge.
    // The test above keeps out empty clips, whose negative sizes GL rejects.
    glScissor(static_cast<int>(clip_min.x), static_cast<int>(static_cast<float>(fb_height) - clip_max.y),
              static_cast<int>(clip_max.x - clip_min.x), static_cast<int>(clip_max.y - clip_min.y));
    glUseProgram(self.program_);
    glBindVertexArray(self.vertex_array_);
    glBindTexture(GL_TEXTURE_2D, self.texture_);
    glUniform1i(self.u_columns_, 1);
    glUniform1i(self.u_first_, p.offset);
    glUniform1i(self.u_left_, p.first_column);
    glUniform1i(self.u_height_, viewport[3]);
    // The box on whole pixels: exactly the pixels of the columns and their rows.
    const auto w = static_cast<float>(viewport[2]), h = static_cast<float>(viewport[3]);
    // Pixels to clip space: column 200 of 800 gives -0.5. Rows are subtracted from 1 because clip
    // space points upwards.
    glUniform4f(self.u_box_, 2.0f * static_cast<float>(p.first_column) / w - 1.0f,
                1.0f - 2.0f * static_cast<float>(p.bottom) / h,
                2.0f * static_cast<float>(p.first_column + p.count) / w - 1.0f,
                1.0f - 2.0f * static_cast<float>(p.top) / h);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // Comes before the unit is switched back, as the saved texture belongs to unit 1.
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
  glActiveTexture(static_cast<GLenum>(active));
  glBindVertexArray(static_cast<GLuint>(vertex_array));
  glUseProgram(static_cast<GLuint>(program));
}

}  // namespace vokari::ui::host
