// The home screen and the settings pages through the windowless frame driver, with an
// application object whose engine is the test itself (the commands it would receive are
// read back): the rules of the home screen, every switch writing exactly its own line of
// ajustes.txt, the voices slider, Escape on every page, "Copiar", the microphone preview,
// the update offer, and the invitation field's link check.

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "src/ui/app.h"
#include "src/ui/home.h"
#include "src/ui/home_rules.h"
#include "src/ui/screen_records.h"
#include "src/ui/settings_screen.h"
#include "tests/ui/frame_driver.h"

namespace vokari::ui {
namespace {

using testkit::FrameDriver;
namespace fs = std::filesystem;

constexpr int kEscape = 256;  // the window system's Escape key

proto::Identity test_identity(std::uint8_t fill) {
  proto::Key32 seed{};
  seed.fill(fill);
  return proto::identity_from_seed(seed);
}

std::string test_link(const std::string& host) {
  proto::RoomSecret secret{};
  secret.fill(7);
  return proto::build_invite_link(secret, test_identity(3).public_key(), host);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// A 1180 × 740 window's application object; the engine's side of the command queue is the
// test's.
class Screen {
 public:
  Screen() : driver_({1180, 740}) {
    apply_style(ImGui::GetStyle());  // the program's borders and colours
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    app.commands = std::move(tx);
    receiver_ = std::move(rx);
    app.shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(test_identity(1).public_key()));
    app.mixer = std::make_shared<mixer::Mixer>();
    app.mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
    app.update_state = std::make_shared<update::UpdateState>();
    app.key_text = key_hex(test_identity(1).public_key());
    app.link_hosts.signalling_host = "sala.prueba";
    app.home.link_check = LinkCheck([this](std::string_view text) {
      ++parses;
      return invite_link_parses(text, app.link_hosts);
    });
    app.read_clipboard = [] { return std::optional<std::string>(); };
    folder_ =
        fs::temp_directory_path() / ("vokari-inicio-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    app.data_folder = folder_;
    app.facts.started_at = app.facts.now = std::chrono::steady_clock::now();
  }
  ~Screen() { fs::remove_all(folder_); }

  void frame(ImVec2 mouse = {-1, -1}, bool down = false, std::vector<host::RawEvent> events = {}) {
    driver_.frame(
        [&] {
          app.hover.frame_dt = 1.0f / 60;
          app.hover.animating = false;
          app.call_view = app.shared->view();
          draw_main_screen(app, phase, failure, events);
        },
        mouse, down);
  }
  void click(ImVec2 at) {
    frame(at);
    frame(at, true);
    frame(at);
    frame({-1, -1});
  }
  void escape() {
    frame({-1, -1}, false, {host::RawEvent{.kind = host::RawEvent::Kind::Key, .key = kEscape, .pressed = true}});
  }

  // The commands sent since the last call.
  std::vector<engine::CallCommand> sent() {
    std::vector<engine::CallCommand> out;
    while (auto item = receiver_.try_take()) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }
  fs::path file(const char* name) const { return folder_ / name; }

  ClientApp app;
  engine::CallPhase phase = engine::CallPhase::Idle;
  std::string failure;
  int parses = 0;

 private:
  FrameDriver driver_;
  rt::QueueReceiver<engine::CallCommand> receiver_;
  fs::path folder_;
  static inline int count_ = 0;
};

// The home screen alone at 1180 × 740: its record, the user's name and folder, and a view of
// the call, without an application object or an engine; the commands it appends and what it
// asks of the window are the test's.
class HomeOnly {
 public:
  HomeOnly() : driver_({1180, 740}) {
    apply_style(ImGui::GetStyle());
    link_hosts.signalling_host = "sala.prueba";
    record.link_check = LinkCheck([this](std::string_view text) {
      ++parses;
      return invite_link_parses(text, link_hosts);
    });
    folder_ =
        fs::temp_directory_path() / ("vokari-solo-inicio-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    facts.now = facts.started_at = std::chrono::steady_clock::now();
  }
  ~HomeOnly() { fs::remove_all(folder_); }

  void frame(ImVec2 mouse = {-1, -1}, bool down = false) {
    driver_.frame(
        [&] {
          hover.frame_dt = 1.0f / 60;
          hover.animating = false;
          HomeScreenApp app{.hover = hover,
                            .record = record,
                            .display_name = display_name,
                            .data_folder = folder_,
                            .mic_preview_sent = mic_preview_sent,
                            .mic_level = mic_level,
                            .link_hosts = link_hosts,
                            .read_clipboard = read_clipboard};
          result = draw_home_screen(
              app, {.frame = facts, .call = view.call, .phase = phase, .failure = failure, .update = update}, out);
        },
        mouse, down);
  }
  void click(ImVec2 at) {
    frame(at);
    frame(at, true);
    frame(at);
    frame({-1, -1});
  }
  // The commands appended since the last call.
  std::vector<engine::CallCommand> sent() { return std::exchange(out, {}); }
  fs::path file(const char* name) const { return folder_ / name; }

  HomeRecord record;
  std::string display_name;
  bool mic_preview_sent = false;
  std::atomic<std::uint32_t> mic_level{0};
  proto::LinkHosts link_hosts;
  std::function<std::optional<std::string>()> read_clipboard = [] { return std::optional<std::string>(); };
  engine::CallView view{.call = engine::SharedCallState::initial(test_identity(1).public_key())};
  engine::CallPhase phase = engine::CallPhase::Idle;
  std::string failure;
  UpdateOffer update;
  FrameFacts facts;
  AnimationStore hover;
  std::vector<engine::CallCommand> out;
  HomeScreenResult result;
  int parses = 0;

 private:
  FrameDriver driver_;
  fs::path folder_;
  static inline int count_ = 0;
};

// The settings screen alone at 1180 × 740: its record, the user's settings and key, and a
// view of the call, without an application object or an engine; the commands it appends
// and what it asks of the window are the test's.
class SettingsOnly {
 public:
  SettingsOnly() : driver_({1180, 740}) {
    apply_style(ImGui::GetStyle());
    folder_ =
        fs::temp_directory_path() / ("vokari-ajustes-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    facts.now = facts.started_at = std::chrono::steady_clock::now();
  }
  ~SettingsOnly() { fs::remove_all(folder_); }

  void frame(ImVec2 mouse = {-1, -1}, bool down = false, std::vector<host::RawEvent> events = {}) {
    driver_.frame(
        [&] {
          hover.frame_dt = 1.0f / 60;
          hover.animating = false;
          SettingsScreenApp app{.hover = hover,
                                .record = record,
                                .settings = settings,
                                .data_folder = folder_,
                                .key_text = key_text,
                                .mic_preview_sent = mic_preview_sent,
                                .mic_level = mic_level};
          result = draw_settings_screen(app, {.frame = facts, .call = view.call, .events = events}, out);
        },
        mouse, down);
  }
  void click(ImVec2 at) {
    frame(at);
    frame(at, true);
    frame(at);
    frame({-1, -1});
  }
  void escape() {
    frame({-1, -1}, false, {host::RawEvent{.kind = host::RawEvent::Kind::Key, .key = kEscape, .pressed = true}});
  }
  // The commands appended since the last call.
  std::vector<engine::CallCommand> sent() { return std::exchange(out, {}); }
  fs::path file(const char* name) const { return folder_ / name; }

  SettingsRecord record{.page = 0};
  Settings settings;
  std::string key_text = key_hex(test_identity(1).public_key());
  bool mic_preview_sent = false;
  std::atomic<std::uint32_t> mic_level{0};
  engine::CallView view{.call = engine::SharedCallState::initial(test_identity(1).public_key())};
  FrameFacts facts;
  AnimationStore hover;
  std::vector<engine::CallCommand> out;
  SettingsScreenResult result;

 private:
  FrameDriver driver_;
  fs::path folder_;
  static inline int count_ = 0;
};

template <class T>
std::vector<T> only(const std::vector<engine::CallCommand>& commands) {
  std::vector<T> out;
  for (const auto& c : commands)
    if (const T* t = std::get_if<T>(&c)) out.push_back(*t);
  return out;
}

// The home screen at 1180 × 740: x0 = 82.6, c = 424.8, y0 = 274.
constexpr float kX0 = 82.6f, kC = 424.8f, kY0 = 274.0f;
const ImVec2 kOpen{kX0 + kC / 2, kY0 + 78};
const ImVec2 kEnter{kX0 + kC - 42, kY0 + 157};
const ImVec2 kGear{1180 - 28, 26};

TEST(HomeLayout, ColumnsFollowTheWidth) {
  const HomeLayout a = home_layout(0, 0, 1180, 740);
  EXPECT_FLOAT_EQ(a.half, 590);
  EXPECT_NEAR(a.c, 424.8f, 1e-3);
  EXPECT_NEAR(a.x0, 82.6f, 1e-3);
  EXPECT_NEAR(a.x1, 590 + 82.6f, 1e-3);
  EXPECT_NEAR(home_layout(0, 0, 860, 560).c, 309.6f, 1e-3);
  EXPECT_FLOAT_EQ(home_layout(0, 0, 1279, 740).c, 460);  // above 1278 the column stays 460
  EXPECT_FLOAT_EQ(home_layout(0, 0, 700, 740).c, 300);
}

TEST(HomeScreen, OpeningNeedsANameAndSavesItFirst) {
  HomeOnly s;
  s.frame();
  // The first frame of the home screen wants the microphone preview, once.
  EXPECT_EQ(only<engine::command::SetMicPreview>(s.sent()).size(), 1u);
  s.display_name = "   ";
  s.click(kOpen);
  EXPECT_TRUE(s.sent().empty()) << "a name of blanks opened a room";
  EXPECT_FALSE(fs::exists(s.file("nombre.txt")));

  s.display_name = "  Ana ";
  s.click(kOpen);
  const auto opened = only<engine::command::OpenRoom>(s.sent());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].name, "  Ana ");
  EXPECT_EQ(read_file(s.file("nombre.txt")), "Ana");
}

TEST(HomeScreen, EnterNeedsALinkThatParsesAndAName) {
  HomeOnly s;
  s.display_name = "Beto";
  s.record.link_input = "https://sala.prueba/#no-es-un-enlace";
  s.click(kEnter);
  EXPECT_TRUE(only<engine::command::JoinLink>(s.sent()).empty());
  const std::string link = test_link("sala.prueba");
  s.record.link_input = "  " + link + "\n";
  s.record.link_check.forget();  // set from outside the field
  s.click(kEnter);
  const auto joins = only<engine::command::JoinLink>(s.sent());
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].link, "  " + link + "\n");
  EXPECT_EQ(joins[0].name, "Beto");
}

TEST(HomeScreen, TheLinkIsCheckedOncePerChangeAndAnyLengthIsKept) {
  HomeOnly s;
  // A text far longer than any link, kept whole across frames.
  s.record.link_input = std::string(1 << 20, 'x');
  for (int i = 0; i < 60; ++i) s.frame();
  EXPECT_EQ(s.parses, 1) << "the invitation was parsed on frames where it did not change";
  EXPECT_EQ(s.record.link_input.size(), std::size_t{1} << 20);
}

TEST(HomeScreen, WaitingPanelCancelsAndTheMessagesShowOnlyInTheirPhases) {
  HomeOnly s;
  s.phase = engine::CallPhase::Connecting;
  s.click({kX0 + 52, kY0 + 56 + 58});
  EXPECT_EQ(only<engine::command::HangUp>(s.sent()).size(), 1u);
  EXPECT_TRUE(s.hover.animating) << "the waiting dot stopped pulsing";
}

TEST(HomeScreen, TheUpdateStartsOnceAndSaysSo) {
  Screen s;
  int started = 0;
  s.app.start_update = [&](std::shared_ptr<update::UpdateState> state) {
    ++started;
    EXPECT_TRUE(state->updating);
  };
  s.frame();
  s.click({1180 - 150, 26});
  EXPECT_EQ(started, 0) << "an update started with no offer";
  s.app.update_state->offer = update::UpdateOffer{.version = "0.2.7", .sha256 = std::string(64, '0')};
  s.click({1180 - 150, 26});
  s.click({1180 - 150, 26});
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(s.app.update_state->updating);
}

// The update button asks for the update while one is offered and none runs; the window
// starts it (once, however often it is asked).
TEST(HomeScreen, TheUpdateButtonAsksOnlyForAnOfferNotUnderWay) {
  const ImVec2 button{1180 - 150, 26};
  const auto asked = [&](const UpdateOffer& offer) {
    HomeOnly s;
    s.update = offer;
    bool any = false;
    s.frame(button);
    s.frame(button, true);
    any |= s.result.accept_update;
    s.frame(button);
    any |= s.result.accept_update;
    return any;
  };
  EXPECT_FALSE(asked({}));
  EXPECT_TRUE(asked({.version = "0.2.7", .updating = false, .status = ""}));
  EXPECT_FALSE(asked({.version = "0.2.7", .updating = true, .status = ""}));
}

TEST(HomeScreen, ClipboardSeedsAnEmptyFieldOnceWithATrimmedLink) {
  const std::string link = test_link("sala.prueba");
  struct Row {
    std::optional<std::string> clipboard;
    std::string field;
    std::string after;
    int reads;
  };
  const Row rows[] = {
      {link, "", link, 1},
      {"esto no es un enlace", "", "", 1},
      {" \t" + link + " \n", "", link, 1},
      {std::nullopt, "", "", 1},
      {std::string(), "", "", 1},
      {link, "ya escrito", "ya escrito", 0},
      {"basura", "ya escrito", "ya escrito", 0},
  };
  for (const Row& row : rows) {
    HomeOnly s;
    int reads = 0;
    s.read_clipboard = [&] {
      ++reads;
      return row.clipboard;
    };
    s.record.link_input = row.field;
    s.frame();
    EXPECT_EQ(s.record.link_input, row.after) << "clipboard: " << row.clipboard.value_or("(none)");
    EXPECT_EQ(reads, row.reads);
    // Once per process: later frames, and a later call, do not read it again.
    s.record.link_input.clear();
    s.frame();
    EXPECT_EQ(reads, row.reads);
  }
}

TEST(DeviceTexts, DefaultRowAndLoopbackNames) {
  EXPECT_EQ(default_device_row(""), "El del sistema");
  EXPECT_EQ(default_device_row("Altavoces"), "Altavoces (sistema)");
  const std::vector<wasapi::AudioDevice> devices = {{"a", "Uno"}, {"b", "Dos"}};
  EXPECT_EQ(shown_device_text(devices, "b", "X (sistema)"), "Dos");
  EXPECT_EQ(shown_device_text(devices, "gone", "X (sistema)"), "X (sistema)");
  EXPECT_EQ(shown_device_text(devices, std::nullopt, "X (sistema)"), "X (sistema)");

  const std::pair<const char*, bool> names[] = {
      {"Stereo Mix", true},
      {"STEREO MIX (Realtek)", true},
      {"Monitor of X", true},
      {"vac 1", true},
      {"vac1", false},
      {"Estéreo", false},
      {"MEZCLA ESTÉREO", true},
      {"Mezcla estereo", true},
      {"CABLE Output", true},
      {"VoiceMeeter Out B1", true},
      {"What U Hear", true},
      {"Micrófono USB", false},
      {"Monitor of Stereo Mix (sistema)", true},
      {"Built-in Audio Analog Stereo (sistema)", false},
  };
  for (const auto& [name, warned] : names) EXPECT_EQ(looks_like_loopback(name), warned) << name;
}

bool inside(ImVec2 p, ImVec4 r) { return p.x >= r.x && p.x <= r.z && p.y >= r.y && p.y <= r.w; }

// Calls `f(list, vertex, clip)` for every vertex drawn in the last frame.
template <class F>
void each_vertex(F f) {
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      for (unsigned i = 0; i < cmd.ElemCount; ++i)
        f(list, list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]], cmd.ClipRect);
    }
  }
}

// Vertices of `colour` inside `area` that the renderer shows: inside their command's clip
// rectangle, in the last frame's draw data.
int shown_vertices(ImVec4 area, ImU32 colour) {
  int count = 0;
  each_vertex([&](const ImDrawList*, const ImDrawVert& v, ImVec4 clip) {
    if (v.col == colour && inside(v.pos, area) && inside(v.pos, clip)) ++count;
  });
  return count;
}

// The vertical extent of what shows in `colour` inside `area` (top > bottom when nothing).
struct Extent {
  float top = 1e9f, bottom = -1e9f;
};
Extent shown_extent(ImVec4 area, ImU32 colour) {
  Extent e;
  each_vertex([&](const ImDrawList*, const ImDrawVert& v, ImVec4 clip) {
    if (v.col != colour || !inside(v.pos, area) || !inside(v.pos, clip)) return;
    e.top = std::min(e.top, v.pos.y);
    e.bottom = std::max(e.bottom, v.pos.y);
  });
  return e;
}

void set_microphones(Screen& s, int count, std::string_view name, std::optional<std::string> chosen) {
  auto st = s.app.shared->lock();
  for (int i = 0; i < count; ++i)
    st->input_devices.push_back({"m" + std::to_string(i), std::string(name) + " " + std::to_string(i)});
  st->default_input_name = std::string(name) + " 0";
  st->chosen_input = std::move(chosen);
}

// The microphone chooser's box on the home screen and on the Audio page, 1180 wide.
struct ChooserPlace {
  std::uint8_t page;
  ImVec4 box;
};
const ChooserPlace kMicChoosers[] = {
    {255, {590 + 82.6f, 280 + 28, 590 + 82.6f + 424.8f, 280 + 58}},
    {0, {438, 56 + 5, 908, 56 + 37}},
};

// The device name stays in the chooser's box while its list is open: it belongs to the
// box's layer, which the list covers only where they overlap.
TEST(DeviceChooser, TheShownNameStaysWhileTheListIsOpen) {
  Screen s;
  {
    auto st = s.app.shared->lock();
    for (int i = 0; i < 3; ++i) st->input_devices.push_back({"m" + std::to_string(i), "Micro " + std::to_string(i)});
    st->default_input_name = "Micro 0";
  }
  const HomeLayout l = home_layout(0, 0, 1180, 740);
  const ImVec4 name_area{l.x1, l.y1 + 28.0f, l.x1 + l.c - 50.0f, l.y1 + 58.0f};
  const ImU32 text = opaque(colour::text);
  s.frame();
  s.frame();
  const int closed_lists = ImGui::GetDrawData()->CmdListsCount;
  const int closed = shown_vertices(name_area, text);
  ASSERT_GT(closed, 0);

  s.click({l.x1 + l.c / 2, l.y1 + 43.0f});
  s.frame();
  ASSERT_GT(ImGui::GetDrawData()->CmdListsCount, closed_lists);  // the list is open
  EXPECT_EQ(shown_vertices(name_area, text), closed);
}

// The open list shows every row whole (its last one is not cut at the list's end), the
// current row filled and the row under the pointer filled otherwise.
TEST(DeviceChooser, TheListShowsEveryRowWholeAndMarksTheCurrentAndHoveredRows) {
  for (const ChooserPlace& place : kMicChoosers) {
    Screen s;
    s.app.settings_screen.page = place.page;
    set_microphones(s, 5, "Auriculares y jack", "m2");  // rows: the default, then m0 .. m4
    s.frame();
    s.click({(place.box.x + place.box.z) / 2, (place.box.y + place.box.w) / 2});
    s.frame();
    ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00");
    ASSERT_TRUE(list != nullptr && list->Active) << int(place.page) << ": the list is not open";
    const float row = device_list_row_height(13.5f), first = list->DC.CursorStartPos.y;
    // Inside the list's border (which has the hovered row's colour), 3 points in.
    const ImVec4 whole{list->Pos.x + 3, list->Pos.y + 3, list->Pos.x + list->Size.x - 3,
                       list->Pos.y + list->Size.y - 3};
    const auto middle = [&](int i) { return first + row * (static_cast<float>(i) + 0.5f); };
    int letters = 0, cut = 0;
    each_vertex([&](const ImDrawList* l, const ImDrawVert& v, ImVec4 clip) {
      if (l != list->DrawList || (v.col != opaque(colour::text) && v.col != opaque(colour::soft_text))) return;
      ++letters;
      // Whole: clear of the clip by more than the border's line and its smoothing.
      if (!inside(v.pos, {clip.x, clip.y + 2, clip.z, clip.w - 2})) ++cut;
    });
    EXPECT_GT(letters, 6 * 4 * 10) << int(place.page);
    EXPECT_EQ(cut, 0) << int(place.page) << ": letters cut at the list's edge";
    EXPECT_GT(shown_extent(whole, opaque(colour::soft_text)).bottom, middle(5)) << "no last row";

    // The rows whose middle a fill of `c` spans.
    const auto filled = [&](Rgb c) {
      const Extent e = shown_extent(whole, opaque(c));
      std::vector<int> rows;
      for (int i = 0; i < 6; ++i)
        if (middle(i) >= e.top && middle(i) <= e.bottom) rows.push_back(i);
      return rows;
    };
    EXPECT_EQ(filled(colour::active), std::vector<int>{3}) << int(place.page) << ": the current row";
    EXPECT_TRUE(filled(kHoveredLine).empty()) << int(place.page);
    const ImVec2 fifth{(whole.x + whole.z) / 2, middle(5)};
    s.frame(fifth);
    s.frame(fifth);
    EXPECT_EQ(filled(kHoveredLine), std::vector<int>{5}) << int(place.page) << ": the hovered row";
    EXPECT_EQ(filled(colour::active), std::vector<int>{3}) << int(place.page);
  }
}

// A drop-down at rest has the line colour's border; hovered, the lighter one.
TEST(DeviceChooser, TheBorderLightsOnlyWhileHovered) {
  for (const ChooserPlace& place : kMicChoosers) {
    Screen s;
    s.app.settings_screen.page = place.page;
    set_microphones(s, 2, "Micro", std::nullopt);
    const ImVec4 edge{place.box.x - 1, place.box.y - 1, place.box.z + 1, place.box.w + 1};
    s.frame();
    s.frame();
    EXPECT_GT(shown_vertices(edge, opaque(colour::line)), 0) << int(place.page);
    EXPECT_EQ(shown_vertices(edge, opaque(kHoveredLine)), 0) << int(place.page) << ": lit at rest";
    const ImVec2 over{(place.box.x + place.box.z) / 2, (place.box.y + place.box.w) / 2};
    s.frame(over);
    s.frame(over);
    EXPECT_GT(shown_vertices(edge, opaque(kHoveredLine)), 0) << int(place.page) << ": not lit when hovered";
  }
}

// The loopback warning lies under the moving level bar, not on it, and what follows makes
// room: on the home screen the output block is further down, on the Audio page the row's
// closing line moves below the warning.
TEST(DeviceChooser, TheLoopbackWarningLiesBelowTheLevelBar) {
  constexpr Rgb kWarning{220, 167, 63};
  for (const ChooserPlace& place : kMicChoosers) {
    Screen s;
    s.app.settings_screen.page = place.page;
    set_microphones(s, 1, "Stereo Mix", std::nullopt);
    for (int i = 0; i < 30; ++i) {
      s.app.mic_level->store(500);
      s.frame();
    }
    const ImVec4 below{place.box.x - 1, place.box.w, place.box.z + 1, place.box.w + 60};
    const Extent bar = shown_extent(below, opaque(colour::good));
    const Extent warning = shown_extent(below, opaque(kWarning));
    ASSERT_LT(bar.top, bar.bottom) << int(place.page) << ": no level bar";
    ASSERT_LT(warning.top, warning.bottom) << int(place.page) << ": no warning";
    EXPECT_GE(warning.top, bar.bottom) << int(place.page) << ": the warning overlaps the bar";
    if (place.page == 255) {
      EXPECT_LE(warning.bottom, 280 + 100) << "the warning runs into the output block";
    } else {
      // The closing line of the microphone's row, seen where the labels begin.
      const Extent line = shown_extent({227, bar.bottom, 229, warning.bottom + 40}, opaque(colour::line));
      ASSERT_LT(line.top, line.bottom) << "no closing line";
      EXPECT_GT(line.top, warning.bottom) << "the row's line crosses the warning";
    }
  }
}

// The devices are read anew each time a chooser's list opens, so that its first row names
// the system's default of now.
TEST(DeviceChooser, OpeningTheListReadsTheDevicesAnew) {
  Screen s;
  {
    auto st = s.app.shared->lock();
    st->input_devices.push_back({"m0", "Micro 0"});
    st->default_input_name = "Micro 0";
  }
  const HomeLayout l = home_layout(0, 0, 1180, 740);
  s.frame();
  s.frame();
  (void)s.sent();
  s.click({l.x1 + l.c / 2, l.y1 + 43.0f});
  s.frame();
  EXPECT_EQ(only<engine::command::RefreshAudioSettings>(s.sent()).size(), 1u);
  s.frame();
  s.frame();
  EXPECT_TRUE(only<engine::command::RefreshAudioSettings>(s.sent()).empty()) << "once per opening";
}

// Switch centres on the pages at 1180 wide: C = 438, rows from 56, 52 high.
ImVec2 switch_at(int row) { return {438 + 18, 56 + 52.0f * row + 26}; }
ImVec2 section_at(int page) { return {90, 58 + 36.0f * page + 17}; }

TEST(HomeScreen, TheGearOpensTheAudioPage) {
  Screen s;
  s.frame();
  s.click(kGear);
  EXPECT_EQ(s.app.settings_screen.page, 0);
}

TEST(SettingsPages, EverySwitchChangesItsOwnLineAndNothingElse) {
  SettingsOnly s;
  s.frame();
  struct Row {
    int page;
    int row;
    std::string line;  // the line after the first click
  };
  const Row rows[] = {
      {0, 2, "ruido=0"},   {0, 4, "eco=0"},   {0, 5, "nivelar2=1"}, {0, 6, "ptt=1"},
      {1, 1, "grafica=1"}, {3, 0, "aviso=0"}, {3, 1, "sonido=0"},   {3, 2, "parpadeo=0"},
  };
  std::string before = format_settings(Settings{});
  for (const Row& row : rows) {
    s.click(section_at(row.page));
    ASSERT_EQ(s.record.page, row.page);
    s.sent();
    s.click(switch_at(row.row));
    const std::string after = read_file(s.file("ajustes.txt"));
    const auto a = lines_of(before), b = lines_of(after);
    ASSERT_EQ(b.size(), 10u);
    int differing = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (a[i] == b[i]) continue;
      ++differing;
      EXPECT_EQ(b[i], row.line);
    }
    EXPECT_EQ(differing, 1) << row.line;
    before = after;
    // The audio and video switches reach the engine; the notices' switches are the window's.
    EXPECT_EQ(s.sent().size(), row.page == 3 ? 0u : 1u) << row.line;
  }
  // Choosing the quality is a change too.
  s.click(section_at(1));
  s.click({438 + 250, 56 + 26});
  EXPECT_NE(read_file(s.file("ajustes.txt")).find("calidad=2\n"), std::string::npos);
  EXPECT_EQ(only<engine::command::SetShareQuality>(s.sent()).size(), 1u);
}

TEST(SettingsPages, VoicesSliderWritesOnceAndSetsTheGain) {
  Screen s;
  s.app.settings_screen.page = 0;
  s.frame();
  const ImVec2 nine{438 + 5 + 230 * 0.75f, 56 + 52 * 7 + 26};
  // One write per frame that changes the value: the file is replaced (a new inode) once.
  std::vector<ino_t> inodes;
  auto note = [&] {
    struct stat st {};
    if (::stat(s.file("ajustes.txt").c_str(), &st) == 0 && (inodes.empty() || inodes.back() != st.st_ino))
      inodes.push_back(st.st_ino);
  };
  s.frame(nine);
  note();
  s.frame(nine, true);
  note();
  s.frame(nine, true);
  note();
  s.frame(nine);
  note();
  EXPECT_EQ(inodes.size(), 1u) << "ajustes.txt was written more than once for one change";
  EXPECT_NE(read_file(s.file("ajustes.txt")).find("voces_db=9\n"), std::string::npos);
  EXPECT_EQ(s.app.mixer->voice_gain(), 2818u);
}

TEST(SettingsPages, EscapeOrTheBackArrowClosesEveryPage) {
  for (std::uint8_t page = 0; page < 5; ++page) {
    SettingsOnly s;
    s.record.page = page;
    s.frame();
    s.escape();
    EXPECT_EQ(s.record.page, 255) << int(page);
  }
  // The back arrow too.
  SettingsOnly s;
  s.record.page = 2;
  s.frame();
  s.click({28, 24});
  EXPECT_EQ(s.record.page, 255);
}

TEST(SettingsPages, TheHomeComesBackAfterTheSettings) {
  Screen s;
  s.app.settings_screen.page = 3;
  s.frame();
  s.escape();
  s.frame();
  // The home screen's gear is drawn again (the settings have a back arrow there instead).
  s.click(kGear);
  EXPECT_EQ(s.app.settings_screen.page, 0);
}

TEST(SettingsPages, CopyPutsTheWholeKeyOnTheClipboardForTwoSeconds) {
  SettingsOnly s;
  s.record.page = 4;
  s.frame();
  const ImVec2 copy{438 + 185, 56 + 26};
  s.click(copy);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), s.key_text);
  EXPECT_EQ(s.key_text.size(), 64u);
  ASSERT_TRUE(s.record.copied_at);
  const auto clicked = *s.record.copied_at;
  // Long enough for the button's own hover fade to settle: what still asks for frames is
  // the label that must turn back.
  s.facts.now = clicked + std::chrono::milliseconds(1999);
  for (int i = 0; i < 90; ++i) s.frame();
  EXPECT_TRUE(s.hover.animating) << "nothing brings back \"Copiar\"";
  s.facts.now = clicked + std::chrono::seconds(2);
  s.hover.animating = false;
  s.frame();
  EXPECT_FALSE(s.hover.animating);
}

// "Probar sonido" is asked of the window in the frame of the click, once.
TEST(SettingsPages, TryingTheSoundAsksForTheChimeOnce) {
  SettingsOnly s;
  const ImVec2 probar{908 - 60, 56 + 52 + 26};
  s.frame(probar);
  s.frame(probar, true);
  EXPECT_FALSE(s.result.chime);
  s.frame(probar);
  EXPECT_TRUE(s.result.chime);
  s.frame(probar);
  EXPECT_FALSE(s.result.chime);
}

TEST(MicPreview, WantedOnHomeAndAudioPageAndInACallOnlyWhileMeasuring) {
  Screen s;
  s.app.settings_screen.page = 0;  // the Audio page outside a call: on
  s.frame();
  auto previews = only<engine::command::SetMicPreview>(s.sent());
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_TRUE(previews[0].on);
  s.escape();  // back to the home screen: stays on, nothing sent
  s.frame();
  EXPECT_TRUE(only<engine::command::SetMicPreview>(s.sent()).empty());
  s.phase = engine::CallPhase::InCall;  // a call: off
  s.frame();
  previews = only<engine::command::SetMicPreview>(s.sent());
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_FALSE(previews[0].on);
  s.app.settings_screen.page = 1;  // the Video page during a call: on only while measuring
  s.frame();
  EXPECT_TRUE(only<engine::command::SetMicPreview>(s.sent()).empty());
  s.app.shared->lock()->measuring = true;
  s.frame();
  previews = only<engine::command::SetMicPreview>(s.sent());
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_TRUE(previews[0].on);
}

}  // namespace
}  // namespace vokari::ui
