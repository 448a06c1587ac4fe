// The widget kit through a windowless frame driver: animation, the slider's click and
// double click, identities that outside text cannot change, the atlas's characters,
// avatar letters and outside text cleaning and clipping, tooltips' place.

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "src/ui/gallery.h"
#include "src/ui/glyphs.h"
#include "src/ui/host/fonts.h"
#include "src/ui/text.h"
#include "src/ui/widgets.h"
#include "tests/ui/fixed_texts.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using testkit::FrameDriver;

TEST(HoverAnimation, FirstSightThenFadeAndStop) {
  AnimationStore store;
  store.frame_dt = 1.0f / 60;
  EXPECT_EQ(hover_animation(store, 42, 1.0f, 24), 1.0f);  // first appearance: no fade-in
  EXPECT_FALSE(store.animating);
  int frames = 0;
  float v = 1.0f;
  do {
    store.animating = false;
    v = hover_animation(store, 42, 0.0f, 24);
    ++frames;
  } while (store.animating && frames < 1000);
  EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(store.animating);  // reached: no more frames asked for
  // About a quarter of a second at 60 frames per second.
  EXPECT_GE(frames, 10);
  EXPECT_LE(frames, 20);
  store.animating = false;
  EXPECT_EQ(hover_animation(store, 42, 0.0f, 24), 0.0f);
  EXPECT_FALSE(store.animating);
}

TEST(Widgets, ButtonHoverFadesThroughFrames) {
  FrameDriver driver;
  AnimationStore store;
  const Rect r{10, 10, 110, 40};
  bool animating = false;
  auto draw = [&] {
    store.frame_dt = 1.0f / 60;
    store.animating = false;
    text_button(store, {.text = "b"}, r, nullptr, "Hola", ButtonStyle::Dark);
    animating = store.animating;
  };
  // The area is known to the toolkit from the second frame on; hovering then settles.
  int settle = 0;
  do {
    driver.frame(draw, {50, 20});
  } while ((animating || settle < 2) && ++settle < 100);
  EXPECT_FALSE(animating);
  driver.frame(draw, {500, 500});
  EXPECT_TRUE(animating);
  int frames = 0;
  while (animating && frames < 100) {
    driver.frame(draw, {500, 500});
    ++frames;
  }
  EXPECT_FALSE(animating);
  EXPECT_LT(frames, 30);
}

bool overlap(Rect a, Rect b) { return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom; }

// A tooltip goes below its area, else above, else beside the buttons around it, and stays
// on the display: it never covers the area or the buttons it is told to keep clear of.
TEST(Tooltips, PlacedBesideWhatTheyExplain) {
  struct Case {
    const char* what;
    Rect display, area, clear;
    ImVec2 at;
  };
  const ImVec2 size{80, 23};
  const Rect screen{0, 0, 800, 600};
  // The sharing toolbar: 622 wide, 44 high, its three right-hand buttons from right - 105.
  const Rect bar{0, 0, 622, 44}, preview{585, 5, 617, 39}, group{517, 5, 617, 39};
  for (const Case& c : {
           Case{"room below", screen, {100, 100, 140, 136}, {100, 100, 140, 136}, {80, 142}},
           Case{"at the bottom", screen, {100, 560, 140, 596}, {100, 560, 140, 596}, {80, 531}},
           Case{"at the left edge", screen, {0, 100, 30, 136}, {0, 100, 30, 136}, {0, 142}},
           Case{"at the right edge", screen, {770, 100, 800, 136}, {770, 100, 800, 136}, {720, 142}},
           Case{"a low bar", bar, preview, group, {431, 10.5f}},
           Case{"a low bar's first button", {0, 0, 200, 44}, {10, 5, 40, 39}, {10, 5, 40, 39}, {46, 10.5f}},
       }) {
    const ImVec2 p = tooltip_position(size, c.area, c.clear, c.display);
    EXPECT_FLOAT_EQ(p.x, c.at.x) << c.what;
    EXPECT_FLOAT_EQ(p.y, c.at.y) << c.what;
    const Rect tip{p.x, p.y, p.x + size.x, p.y + size.y};
    EXPECT_FALSE(overlap(tip, c.clear)) << c.what;
    EXPECT_TRUE(tip.left >= c.display.left && tip.right <= c.display.right && tip.top >= c.display.top &&
                tip.bottom <= c.display.bottom)
        << c.what;
  }
}

// A hovered icon button's tooltip is padded and lies below the button, not at the pointer
// over the next button.
TEST(Tooltips, AnIconButtonsTooltipIsPaddedAndBelowIt) {
  FrameDriver driver;
  AnimationStore store;
  const Rect button{560, 10, 600, 46}, next{518, 10, 558, 46};
  auto draw = [&] {
    store.frame_dt = 1.0f / 60;
    icon_button(store, {.text = "a"}, next, glyph(GlyphName::Chat), "Chat", false, std::nullopt, 0);
    icon_button(store, {.text = "b"}, button, glyph(GlyphName::Gear), "Vista previa", false, std::nullopt, 0);
  };
  for (int i = 0; i < 3; ++i) driver.frame(draw, {580, 40});
  const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr);
  ASSERT_TRUE(tip->Active);
  EXPECT_EQ(tip->WindowPadding.x, kTooltipPadding.x);
  EXPECT_EQ(tip->WindowPadding.y, kTooltipPadding.y);
  const Rect r{tip->Pos.x, tip->Pos.y, tip->Pos.x + tip->Size.x, tip->Pos.y + tip->Size.y};
  EXPECT_GE(r.top, button.bottom);
  EXPECT_FALSE(overlap(r, button));
  EXPECT_FALSE(overlap(r, next));
  EXPECT_NEAR(r.left + r.width() / 2, button.centre().x, 2.0f);
}

TEST(Widgets, SliderClickAndDoubleClick) {
  FrameDriver driver;
  AnimationStore store;
  const Rect r{100, 100, 270, 120};  // 170 wide
  float value = 0.3f;
  auto draw = [&] {
    store.frame_dt = 1.0f / 60;
    auto [changed, v] = volume_slider(store, 77, r, value, 2.0f, 1.0f, 0.05f);
    if (changed) value = v;
  };
  driver.click(draw, {100 + 85, 110});
  EXPECT_FLOAT_EQ(value, 1.0f);
  driver.click(draw, {100 + 5 + 160 * 0.75f, 110});
  EXPECT_NEAR(value, 1.5f, 1e-5);
  EXPECT_EQ(percent_text(1.5f, 1.0f), "150 %");
  EXPECT_EQ(percent_text(1.0f, 1.0f), "100 %");
  // A double click gives the default.
  value = 0.2f;
  driver.frame(draw, {100 + 20, 110});
  driver.frame(draw, {100 + 20, 110}, true);
  driver.frame(draw, {100 + 20, 110}, false, 0.01f);
  driver.frame(draw, {100 + 20, 110}, true, 0.01f);
  driver.frame(draw, {100 + 20, 110}, false, 0.01f);
  EXPECT_FLOAT_EQ(value, 1.0f);
}

TEST(Widgets, SwitchAndSelectorReportClicks) {
  FrameDriver driver;
  AnimationStore store;
  bool on = false;
  std::size_t option = 1;
  int picked = 0;
  const std::string_view labels[] = {"Automática", "Nitidez", "Fluidez"};
  auto draw = [&] {
    if (toggle_switch(store, "ruido", {10, 10, 54, 34}, on)) on = !on;
    auto [changed, index] = option_selector(store, "calidad", {100, 10, 400, 40}, labels, option);
    if (changed) {
      option = index;
      ++picked;
    }
  };
  driver.click(draw, {20, 20});
  EXPECT_TRUE(on);
  driver.click(draw, {350, 20});
  EXPECT_EQ(option, 2u);
  driver.click(draw, {350, 20});  // the selected one again still reports
  EXPECT_EQ(picked, 2);
}

TEST(Widgets, IdentitiesIgnoreHashMarksInKeys) {
  FrameDriver driver;
  ImGuiID a = 0, b = 0, c = 0, d = 0, e = 0;
  const std::array<std::uint8_t, 32> key1{1}, key2{2};
  driver.frame([&] {
    a = widget_id("boton", {.text = "x##a"});
    b = widget_id("boton", {.text = "x###a"});
    c = widget_id("boton", {.text = "###a"});
    d = widget_id("boton", {.text = "voz", .person = key1});
    e = widget_id("boton", {.text = "voz", .person = key2});
  });
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);  // "###" does not reset the identity to what follows
  EXPECT_NE(d, e);
  driver.frame([&] {
    EXPECT_EQ(widget_id("boton", {.text = "x##a"}), a);
    EXPECT_NE(widget_id("icono", {.text = "x##a"}), a);
  });
}

TEST(Fonts, EveryFixedTextIsInTheAtlas) {
  host::FontSet set;
  set.rebuild(1.0f);
  for (auto family : {host::Family::Regular, host::Family::Medium, host::Family::Semi, host::Family::Plex}) {
    ImFont* f = set.get(family, 13.0f);
    ASSERT_NE(f, nullptr);
    for (std::string_view text : testkit::kFixedTexts) {
      const char* p = text.data();
      const char* end = p + text.size();
      while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << host::family_name(family) << " lacks U+" << std::hex << c << " of \"" << text << "\"";
      }
    }
    for (ImWchar c : {0x2026, 0x00D7, 0x00B7, 0x00E9, 0x00C9}) EXPECT_NE(f->FindGlyphNoFallback(c), nullptr);
  }
}

TEST(Fonts, SizesAndZoomRebake) {
  host::FontSet set;
  EXPECT_TRUE(set.rebuild_if_needed(1.0f));
  EXPECT_FALSE(set.rebuild_if_needed(1.0f));
  EXPECT_FALSE(set.rebuild_if_needed(1.02f));
  EXPECT_TRUE(set.rebuild_if_needed(1.033f));
  ImFont* f = set.get(host::Family::Medium, 14.0f);
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(f->FontSize, 14.0f * 1.033f, 0.01f);
  EXPECT_NEAR(f->FontSize * f->Scale, 14.0f, 0.01f);  // laid out in points
  // A new size stands in with the nearest, then is baked at the next rebuild.
  ImFont* stand_in = set.get(host::Family::Medium, 21.0f);
  EXPECT_NE(stand_in, nullptr);
  EXPECT_TRUE(set.rebuild_if_needed(1.033f));
  EXPECT_NEAR(set.get(host::Family::Medium, 21.0f)->FontSize, 21.0f * 1.033f, 0.01f);
  // Four distinct families.
  EXPECT_EQ(host::font_data(host::Family::Regular).size(), 218236u);
  EXPECT_NE(host::font_data(host::Family::Plex).size(), host::font_data(host::Family::Medium).size());
}

TEST(Text, AvatarLetters) {
  EXPECT_EQ(avatar_letter("ébano"), "É");
  EXPECT_EQ(avatar_letter(""), "?");
  EXPECT_EQ(avatar_letter("ßa"), "SS");
  EXPECT_EQ(avatar_letter("ana"), "A");
  EXPECT_EQ(avatar_letter("ŉx"), "ʼN");                       // one character becomes two
  EXPECT_EQ(avatar_letter("ΐ"), "\xCE\x99\xCC\x88\xCC\x81");  // and three
  EXPECT_EQ(avatar_letter("\xff"
                          "abc"),
            "\xEF\xBF\xBD");
  EXPECT_EQ(avatar_letter("7"), "7");
}

// An avatar's letter is never drawn from a bake more than a little over twice its size
// (the sampling then drops thin strokes): the toolbar's 11.5, the cards' 14 and the
// smallest and largest tile letters.
TEST(Widgets, AvatarLettersComeFromABakeNearTheirSize) {
  FrameDriver driver;
  for (const float size : {11.5f, 14.0f, 52 * 0.42f, 112 * 0.42f}) {
    float texels_per_point = 0;
    auto draw = [&] {
      ImDrawList* painter = ImGui::GetWindowDrawList();
      draw_avatar(painter, {100, 100, 100 + size * 2.4f, 100 + size * 2.4f}, "Ana", size);
      // The letter's quad is the last one drawn: its height in points and in the atlas
      // (rows are not oversampled).
      const ImDrawVert* v = &painter->VtxBuffer[painter->VtxBuffer.Size - 4];
      texels_per_point =
          (v[2].uv.y - v[0].uv.y) * static_cast<float>(ImGui::GetIO().Fonts->TexHeight) / (v[2].pos.y - v[0].pos.y);
    };
    driver.frame(draw);
    // A size first asked for is baked for the next frame.
    if (driver.fonts().rebuild_if_needed(1.0f)) {
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    driver.frame(draw);
    EXPECT_LE(texels_per_point, 2.2f) << "letter size " << size;
    EXPECT_GE(texels_per_point, 0.9f) << "letter size " << size;
  }
}

TEST(Text, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(clean_utf8("ok"), "ok");
  EXPECT_EQ(clean_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(clean_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(clean_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(Text, HugeTextsAreCutAtTheClip) {
  FrameDriver driver;
  ImFont* f = driver.get(host::Family::Medium, 15.0f);
  const std::string ws(10'000, 'W');
  const auto shown = fit_prefix(f, 15.0f, ws, 300.0f);
  EXPECT_GT(shown.size(), 5u);
  EXPECT_LT(shown.size(), 40u);
  EXPECT_LE(line_width(f, 15.0f, shown), 300.0f);
  // Drawing a 32 KiB name lays out only what fits: a handful of glyphs, not thousands.
  const std::string name(32 * 1024, 'x');
  int vertices = 0;
  driver.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int before = painter->VtxBuffer.Size;
    draw_outside_text(painter, f, 15.0f, {10, 10}, IM_COL32_WHITE, name, {10, 0, 210, 100});
    vertices = painter->VtxBuffer.Size - before;
  });
  EXPECT_GT(vertices, 0);
  EXPECT_LT(vertices, 4 * 60);
  // A name of format directives shows as itself.
  driver.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int before = painter->VtxBuffer.Size;
    draw_outside_text(painter, f, 15.0f, {10, 10}, IM_COL32_WHITE, "%s%n%x##a", {0, 0, 800, 100});
    vertices = painter->VtxBuffer.Size - before;
  });
  EXPECT_EQ(vertices, 4 * 9);  // nine glyphs, one quad each
}

TEST(Sparkline, Heights) {
  EXPECT_NEAR(sparkline_half_height(1.0f, 100.0f), 42.0f, 1e-4);
  EXPECT_EQ(sparkline_half_height(0.0007f, 100.0f), 0.0f);
  EXPECT_EQ(sparkline_half_height(-1.0f, 100.0f), 0.0f);
  EXPECT_GT(sparkline_half_height(0.01f, 100.0f), 0.0f);
}

TEST(Sparkline, GapLeavesTheCentreEmpty) {
  FrameDriver driver;
  LevelHistory history;
  for (int i = 0; i < 200; ++i) history.push({1.0f, 1.0f});
  driver.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int before = painter->VtxBuffer.Size;
    draw_sparkline(history, painter, {0, 0, 600, 100}, 200.0f);
    for (int i = before; i < painter->VtxBuffer.Size; ++i) {
      const float x = painter->VtxBuffer[i].pos.x;
      if (painter->VtxBuffer[i].pos.y != 50.0f && painter->VtxBuffer[i].pos.y > 1 && painter->VtxBuffer[i].pos.y < 99) {
        EXPECT_FALSE(x > 300 - 100 + 2 && x < 300 + 100 - 2) << x;
      }
    }
  });
}

TEST(Widgets, DeviceListWritesTheChoice) {
  FrameDriver driver;
  const std::vector<DeviceEntry> devices = {{"a", "Micrófono A"}, {"b", "##b"}};
  std::optional<std::string> current = "b";
  std::optional<std::optional<std::string>> out;
  ImVec2 start{};
  float line = 0;
  auto draw = [&] {
    start = ImGui::GetCursorScreenPos();
    line = device_list_row_height(ImGui::GetFontSize());
    device_choice_list("Predeterminado", current, devices, out);
  };
  driver.frame(draw);
  EXPECT_FALSE(out);
  driver.click(draw, {start.x + 20, start.y + line * 1.5f});  // the second entry
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::optional<std::string>("a"));
  out.reset();
  driver.click(draw, {start.x + 20, start.y + line * 0.5f});  // the default
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
}

TEST(Glyphs, NineteenNonEmpty) {
  for (int i = 0; i < kGlyphCount; ++i) {
    const Glyph& g = glyph(static_cast<GlyphName>(i));
    ASSERT_FALSE(g.empty()) << i;
    for (const auto& line : g) {
      EXPECT_GE(line.size(), 2u) << i;
      for (const ImVec2& p : line) {
        EXPECT_GE(p.x, 2.5f) << i;
        EXPECT_LE(p.x, 21.5f) << i;
        EXPECT_GE(p.y, 2.5f) << i;
        EXPECT_LE(p.y, 21.5f) << i;
      }
    }
  }
  // The microphone's cup passes through (12,18).
  const auto& cup = glyph(GlyphName::Microphone)[1];
  float lowest = 0;
  for (const ImVec2& p : cup) lowest = std::max(lowest, p.y);
  EXPECT_NEAR(lowest, 18.0f, 0.01f);
}

// The stroke drawn for a glyph passes within 0.08 px of every point of it, from its first
// point to its last, and at the sizes the window uses the curved glyphs need far fewer
// points than they are divided into.
TEST(Glyphs, StrokesKeepTheShapeWithFewerPoints) {
  const auto distance = [](ImVec2 p, ImVec2 a, ImVec2 b) {
    const float dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    const float t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0f, 1.0f) : 0.0f;
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
  };
  const ImVec2 centre{100.5f, 50.25f};
  for (const float scale : {0.7083333f, 0.8333333f, 1.0f, 2.0f}) {
    std::size_t points = 0, kept = 0;
    for (int i = 0; i < kGlyphCount; ++i) {
      for (const auto& line : glyph(static_cast<GlyphName>(i))) {
        std::vector<ImVec2> out;
        place_stroke(line, centre, scale, out);
        ASSERT_GE(out.size(), 2u) << i;
        const auto placed = [&](ImVec2 p) {
          return ImVec2{(p.x - 12.0f) * scale + centre.x, (p.y - 12.0f) * scale + centre.y};
        };
        EXPECT_EQ(out.front().x, placed(line.front()).x) << i;
        EXPECT_EQ(out.back().y, placed(line.back()).y) << i;
        for (const ImVec2& p : line) {
          float nearest = 1e9f;
          for (std::size_t k = 0; k + 1 < out.size(); ++k)
            nearest = std::min(nearest, distance(placed(p), out[k], out[k + 1]));
          EXPECT_LE(nearest, 0.0801f) << "glyph " << i << " at scale " << scale;
        }
        points += line.size();
        kept += out.size();
      }
    }
    if (scale < 1.0f) {
      EXPECT_LT(kept * 2, points) << scale;
    }
  }
}

TEST(Gallery, DrawsManyCopies) {
  FrameDriver driver({1180, 3400});
  AnimationStore store;
  GalleryState state;
  driver.frame([&] { draw_widget_gallery(store, state, 10); });
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 1000);
}

}  // namespace
}  // namespace vokari::ui
