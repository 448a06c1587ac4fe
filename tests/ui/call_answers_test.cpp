// What the user answers and drives in a real call, clicked in the client program's own
// window (and its floating windows) while a headless engine in this process (Ana) is the
// other person, through our signalling server and the test media server: a knock refused
// and admitted by the host, file offers refused and taken, strokes drawn on Ana's shared
// screen, the control bar's tints, and, with the main window behind, the notices'
// "Dar ratón" and the sharing toolbar's hang-up. What arrives is read from Ana's engine and
// the servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/file_transfer.h"
#include "src/engine/peer_messages.h"
#include "src/engine/share_media.h"
#include "src/ui/annotations.h"
#include "src/ui/palette.h"
#include "src/ui/share_picker.h"
#include "testing/signal_server/wire.h"
#include "testing/call_demo/headless_media.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/support/tone.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/display.h"
#include "tests/support/x_window.h"
#include "tests/ui/ana_with_a_screen.h"
#include "tests/ui/peer_call.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using testkit::Pixel;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }
constexpr Pixel kLightButton{241, 241, 242};

// The client's window is 1180 points wide at zoom 1.
constexpr float kRight = 1180;

// Pixels of `want` (each channel within 2) in the rectangle of the client's window.
int count_colour(const testkit::DisplayRig& rig, Window w, const Rect& r, Pixel want) {
  const auto b = rig.box(w);
  const auto pixels = rig.grab(b.x + static_cast<int>(r.left), b.y + static_cast<int>(r.top),
                               static_cast<int>(r.width()), static_cast<int>(r.height()));
  return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), [&](std::uint32_t v) {
    return std::abs(static_cast<int>(v >> 16 & 0xff) - want.r) <= 2 &&
           std::abs(static_cast<int>(v >> 8 & 0xff) - want.g) <= 2 &&
           std::abs(static_cast<int>(v & 0xff) - want.b) <= 2;
  }));
}

// The client messages one connection sent the signalling server.
std::vector<testkit::sig::ClientMsg> sent_by(const testkit::SignalServer& server, std::uint32_t peer) {
  std::vector<testkit::sig::ClientMsg> out;
  for (const auto& f : server.frames()) {
    if (f.peer != peer) continue;
    auto m = testkit::sig::read_client(f.data);
    if (auto* msg = std::get_if<testkit::sig::ClientMsg>(&m)) out.push_back(std::move(*msg));
  }
  return out;
}

// The connections that knocked (a join, not an open), in order.
std::vector<std::uint32_t> joiners(const testkit::SignalServer& server) {
  std::vector<std::uint32_t> out;
  for (const auto& f : server.frames()) {
    auto m = testkit::sig::read_client(f.data);
    auto* msg = std::get_if<testkit::sig::ClientMsg>(&m);
    if (msg && std::holds_alternative<testkit::sig::CJoin>(*msg) &&
        std::find(out.begin(), out.end(), f.peer) == out.end()) {
      out.push_back(f.peer);
    }
  }
  return out;
}

bool admitted_by_server(const testkit::SignalServer& server, std::uint32_t host, std::uint32_t guest) {
  for (const auto& m : sent_by(server, host)) {
    if (auto* a = std::get_if<testkit::sig::CAdmit>(&m); a && a->peer == guest) return true;
  }
  return false;
}

bool connected(const testkit::SignalServer& server, std::uint32_t peer) {
  const auto peers = server.peers();
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// The host's knock card: the client opens the room, Ana knocks; "No" refuses her (her
// engine is told, the server never admits her connection and sees it go), then her
// second knock is admitted with "Admitir" and she hears the client's microphone.
TEST(CallAnswers, TheHostRefusesAKnockThenAdmitsTheNext) {
  testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  ASSERT_NE(rig.sound(), nullptr);
  auto heard = std::make_shared<testkit::MixerRecording>();
  testkit::PeerCall call(rig, testkit::tone_media(440, heard), "llamada", nullptr, testkit::PeerCall::Opens::Client);
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  auto at = [&](float x, float y) { return call.at(x, y); };
  auto phase = [&] { return call.state().phase; };
  auto& server = call.signal_server();
  ASSERT_TRUE(rig.focus(window));

  // The card grows in under the top bar (48); its "Admitir" (1022, 58)–(1108, 88) and
  // "No" (1114, 58)–(1168, 88) show once it is most of the way in.
  auto card_shown = [&] { return at(kRight - 150, 48 + 14) == kLightButton; };
  ASSERT_TRUE(testkit::wait_until(card_shown)) << call.picture("llamada-toque");
  const auto knocked = joiners(server);
  ASSERT_EQ(knocked.size(), 1u);
  const std::uint32_t first = knocked[0];
  const std::uint32_t host = server.peers().front();

  ASSERT_TRUE(rig.click(window, kRight - 39, 48 + 25));
  EXPECT_TRUE(testkit::eventually([&] { return phase() == engine::CallPhase::Rejected; }))
      << "Ana's phase " << static_cast<int>(phase());
  EXPECT_TRUE(testkit::wait_until([&] { return !connected(server, first); })) << "her connection stayed";
  EXPECT_FALSE(admitted_by_server(server, host, first));
  EXPECT_TRUE(testkit::wait_until([&] { return !card_shown(); })) << call.picture("llamada-no");

  // She knocks again; "Admitir" lets her in and she hears the client's microphone.
  (void)call.ana().send(engine::command::JoinLink{.link = call.link(), .name = "Ana"});
  ASSERT_TRUE(testkit::wait_until(card_shown, 60s)) << call.picture("llamada-toque2");
  const auto again = joiners(server);
  ASSERT_EQ(again.size(), 2u);
  ASSERT_TRUE(rig.click(window, kRight - 115, 48 + 25));
  EXPECT_TRUE(testkit::eventually(
      [&] {
        const auto st = call.state();
        return st.phase == engine::CallPhase::InCall && std::any_of(st.participants.begin(), st.participants.end(),
                                                                    [](const auto& r) { return r.in_media_room; });
      },
      60s))
      << "Ana's phase " << static_cast<int>(phase());
  EXPECT_TRUE(admitted_by_server(server, host, again[1]));
  auto player = rig.sound()->play_tone("mic", 660);
  auto hears = [&] {
    const auto left = heard->next_second();
    const double e = testkit::energy_at(left, 660);
    // A steady tone comes through the client's voice processing in bursts, far below its
    // level: heard means well above silence (about 1e4 here) and far above the
    // frequencies nobody plays.
    return e > 1e8 && e > 1000 * std::max({testkit::energy_at(left, 300), testkit::energy_at(left, 1300)});
  };
  EXPECT_TRUE(testkit::eventually(hears, 40s)) << "Ana does not hear the host";
}

// Files Ana offers: "No" on the first, her engine sees the refusal; "Recibir" on the
// second, it lands in the client's downloads byte for byte. Then Ana shares her screen:
// the control bar's "Pedir control" is plain, green once she grants control, red while
// the client controls; the pen (tinted in the client's ink colour) draws a stroke that
// reaches Ana's engine at the points dragged across her screen, in the client's colour.
TEST(CallAnswers, OffersControlTintsAndStrokesOnAPeersScreen) {
  testkit::AnaWithAScreen ana;
  ASSERT_TRUE(ana.ok());
  testkit::DisplayRig& rig = ana.rig;
  testkit::PeerCall call(rig, std::move(ana.media), "respuestas");
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  const engine::PersonKey beto = call.beto();
  auto at = [&](float x, float y) { return call.at(x, y); };
  auto state = [&] { return call.state(); };
  ASSERT_TRUE(rig.focus(window));

  // Two offers: their banners stack under the top bar, 46 high each.
  std::vector<char> bytes(300'000);
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vokari-ofertas-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const char* name : {"no.bin", "si.bin"}) {
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto outgoing = [&](const std::string& name) -> std::optional<engine::TransferEntry> {
    for (const auto& t : state().transfers)
      if (t.outgoing && t.file_name == name) return t;
    return std::nullopt;
  };
  (void)call.ana().send(engine::command::SendFile{.path = folder / "no.bin"});
  ASSERT_TRUE(testkit::eventually([&] { return outgoing("no.bin").has_value(); }));
  (void)call.ana().send(engine::command::SendFile{.path = folder / "si.bin"});
  ASSERT_TRUE(testkit::wait_until([&] { return at(kRight - 150, 48 + 46 + 12) == kLightButton; }))
      << call.picture("respuestas-ofertas");
  ASSERT_TRUE(rig.click(window, kRight - 39, 48 + 23));  // the first one's "No"
  EXPECT_TRUE(testkit::eventually([&] {
    return outgoing("no.bin") && outgoing("no.bin")->state == engine::kTransferRefused;
  })) << (outgoing("no.bin") ? outgoing("no.bin")->state : "no row");
  // The second moves up: its "Recibir".
  ASSERT_TRUE(testkit::wait_until([&] { return at(kRight - 150, 48 + 46 + 12) != kLightButton; }))
      << call.picture("respuestas-una");
  ASSERT_TRUE(rig.click(window, kRight - 115, 48 + 23));
  std::optional<std::filesystem::path> landed;
  EXPECT_TRUE(testkit::eventually([&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(call.home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "si.bin" && it->file_size(ec) == bytes.size()) landed = it->path();
    }
    return landed.has_value() && outgoing("si.bin") && outgoing("si.bin")->state.starts_with("Enviado");
  }));
  if (landed) {
    std::ifstream in(*landed, std::ios::binary);
    const std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == bytes) << "the received file differs";
  }
  std::filesystem::remove_all(folder);

  // The received file's row stays a while to say where the file went, with "Cerrar" (its
  // label the only text at that place); closed, the stage begins under the top bar again.
  const Rect close{kRight - 84, 48 + 4, kRight - 12, 48 + 30 - 4};
  const Pixel label = px(colour::text);
  ASSERT_TRUE(testkit::wait_until([&] { return count_colour(rig, window, close, label) > 0; }))
      << call.picture("respuestas-recibido");
  ASSERT_TRUE(rig.click(window, (close.left + close.right) / 2, (close.top + close.bottom) / 2));
  ASSERT_TRUE(testkit::wait_until([&] { return count_colour(rig, window, close, label) == 0; }))
      << call.picture("respuestas-cerrado");

  // Ana shares her screen; the view fills the stage above the 46-point control bar.
  (void)call.ana().send(engine::command::SetShareQuality{.quality = 1});
  (void)call.ana().send(engine::command::StartShare{
      .choice = engine::ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
  const float k = std::min(kRight / 640.0f, 694.0f / 480.0f);
  const Rect image{(kRight - 640 * k) / 2, 0, (kRight + 640 * k) / 2, 480 * k};
  auto bars_shown = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < testkit::bar_colours().size(); ++i) {
      const Pixel p = at(image.left + (static_cast<float>(i) + 0.5f) * image.width() / 8, image.height() / 4);
      const auto want = testkit::bar_colours()[i];
      n += std::abs(p.r - want.r) <= 24 && std::abs(p.g - want.g) <= 24 && std::abs(p.b - want.b) <= 24;
    }
    return n;
  };
  ASSERT_TRUE(testkit::wait_until([&] { return bars_shown() == 8; }, 60s))
      << bars_shown() << " bars; " << call.picture("respuestas-pantalla");

  // "Pedir control" (slot 5 from the right) and the pen (slot 6) in the bar (694, 740).
  const Rect ask{kRight - 6 - 205 - 38, 700, kRight - 6 - 205, 734};
  const Rect pen{kRight - 6 - 246 - 38, 700, kRight - 6 - 246, 734};
  const Pixel green = px(colour::good), red = px(colour::warm_red), ink = px(ink_colour(beto[0]));
  EXPECT_EQ(count_colour(rig, window, ask, green), 0);
  EXPECT_EQ(count_colour(rig, window, ask, red), 0);
  (void)call.ana().send(engine::command::GrantControl{.flags = {1, 0, 0, 0}, .person = beto});
  EXPECT_TRUE(testkit::wait_until([&] { return count_colour(rig, window, ask, green) >= 4; }))
      << call.picture("respuestas-verde");
  EXPECT_EQ(count_colour(rig, window, ask, red), 0);
  ASSERT_TRUE(rig.click(window, image.left + 100, 100));  // takes control
  EXPECT_TRUE(testkit::wait_until([&] { return count_colour(rig, window, ask, red) >= 4; }))
      << call.picture("respuestas-rojo");
  EXPECT_EQ(count_colour(rig, window, ask, green), 0);

  // A click beside the image ends control (green again); the pen is then drawn in the
  // client's ink colour.
  ASSERT_TRUE(rig.click(window, image.left / 2, 300));
  EXPECT_TRUE(testkit::wait_until([&] { return count_colour(rig, window, ask, green) >= 4; }))
      << call.picture("respuestas-suelto");
  EXPECT_EQ(count_colour(rig, window, pen, ink), 0);
  ASSERT_TRUE(rig.click(window, (pen.left + pen.right) / 2, (pen.top + pen.bottom) / 2));
  ASSERT_TRUE(rig.move_pointer(rig.box(window).x + 5, rig.box(window).y + 300));  // off the button
  EXPECT_TRUE(testkit::wait_until([&] { return count_colour(rig, window, pen, ink) >= 4; }))
      << call.picture("respuestas-lapiz");

  // A drag from 1/4 to 3/4 across her screen at 3/8 of its height.
  const auto box = rig.box(window);
  const float y = image.height() * 3 / 8;
  const float x0 = image.left + image.width() / 4, x1 = image.left + image.width() * 3 / 4;
  auto root = [&](float x) { return std::to_string(box.x + static_cast<int>(x)); };
  ASSERT_TRUE(rig.move_pointer(box.x + static_cast<int>(x0), box.y + static_cast<int>(y)));
  ASSERT_TRUE(rig.xdotool({"mousedown", "1"}));
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(rig.xdotool({"mousemove", "--sync", root(x0 + (x1 - x0) * static_cast<float>(i) / 20),
                             std::to_string(box.y + static_cast<int>(y))}));
    // A hand's pace, about a move a frame on a quiet machine: the pace is the subject,
    // nothing is waited for (moves that come within one frame are joined, and the stroke
    // must still reach its end).
    std::this_thread::sleep_for(16ms);
  }
  ASSERT_TRUE(rig.xdotool({"mouseup", "1"}));
  std::optional<engine::AnnotationStroke> got;
  EXPECT_TRUE(testkit::eventually([&] {
    const auto st = state();
    const auto it = st.annotations.find(st.own_key);
    if (it == st.annotations.end()) return false;
    for (const auto& s : it->second) {
      if (s.drawer == beto && s.points.size() >= 2 && (s.points.back() & 0xffff) >= 65535 * 3 / 4 - 200) got = s;
    }
    return got.has_value();
  })) << call.picture("respuestas-trazo");
  if (got) {
    // Within two pixels of the view at each end, at the same height all along.
    const std::uint32_t tolerance = static_cast<std::uint32_t>(2 * 65535 / image.width()) + 1;
    auto near = [&](std::uint32_t v, std::uint32_t want) { return (v > want ? v - want : want - v) <= tolerance; };
    EXPECT_TRUE(near(got->points.front() & 0xffff, 65535 / 4)) << (got->points.front() & 0xffff);
    EXPECT_TRUE(near(got->points.back() & 0xffff, 65535 * 3 / 4)) << (got->points.back() & 0xffff);
    for (std::uint32_t p : got->points) EXPECT_TRUE(near(p >> 16, 65535 * 3 / 8)) << (p >> 16);
    EXPECT_EQ(got->colour % 6, beto[0] % 6);
  }
}

// The client shares its screen through the picker and another window takes the focus:
// Ana asks for control, the notices window's "Dar ratón" reaches her engine as a grant of
// the mouse alone; the sharing toolbar's "b-colgar" ends the call, and the media server
// records the client's leave.
TEST(CallAnswers, TheFloatingWindowsGrantControlAndHangUp) {
  testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  auto heard = std::make_shared<testkit::MixerRecording>();
  testkit::PeerCall call(rig, testkit::tone_media(440, heard), "flotantes");
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  const engine::PersonKey beto = call.beto();
  auto at = [&](float x, float y) { return call.at(x, y); };
  auto state = [&] { return call.state(); };
  auto beto_row = [&]() -> std::optional<engine::ParticipantRow> {
    for (const auto& r : state().participants)
      if (r.key == beto) return r;
    return std::nullopt;
  };
  ASSERT_TRUE(rig.focus(window));

  // The bottom bar's "Compartir", the screen's cell, "Compartir ".
  ASSERT_TRUE(testkit::wait_until([&] { return at(164, 706) == kLightButton; })) << call.picture("flotantes-barra");
  ASSERT_TRUE(rig.click(window, 226, 706));
  const Pixel chosen_tab{57, 59, 64};
  ASSERT_TRUE(testkit::wait_until([&] { return at(13, 73) == chosen_tab; })) << call.picture("flotantes-abierto");
  const Rect cell_rect = picker_cell_rect(picker_grid(false, kRight, 513, 1, 1), {0, 99}, 0);
  const ImVec2 cell = cell_rect.centre();
  // The screen's picture has come once its corner shows the bare screen around the window
  // (the centre shows the window itself, whose panel colour the empty cell also has).
  const ImVec2 corner{cell_rect.left + cell_rect.width() * 0.05f, cell_rect.top + cell_rect.height() * 0.05f};
  ASSERT_TRUE(testkit::wait_until([&] { return at(corner.x, corner.y) != px(colour::panel); }))
      << call.picture("flotantes-selector");
  ASSERT_TRUE(rig.click(window, cell.x, cell.y));
  ASSERT_TRUE(testkit::wait_until([&] { return at(kRight - 160, 642) == kLightButton; }))
      << call.picture("flotantes-elegida");
  ASSERT_TRUE(rig.click(window, kRight - 90, 642));
  ASSERT_TRUE(testkit::eventually([&] { return beto_row() && beto_row()->shares_screen; }, 60s))
      << call.picture("flotantes-compartiendo");

  // Another window in front: the toolbar shows.
  testkit::XWindow cover(rig.name(), "Tapa", 300, 200, 0x336699);
  ASSERT_TRUE(rig.focus(cover.id()));
  const auto bar = rig.wait_window("Vokari barra", call.client(), 30s);
  ASSERT_TRUE(bar) << call.picture("flotantes-sin-barra");

  // Ana asks for control; the request's card, its "Dar ratón" at (54, 56)–(150, 86).
  (void)call.ana().send(engine::command::RequestControl{.person = beto});
  const auto notices = rig.wait_window("Vokari avisos", call.client(), 30s);
  ASSERT_TRUE(notices) << call.picture("flotantes-sin-avisos");
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto b = rig.box(*notices);
    return b.height >= 96 && rig.pixel(b.x + 60, b.y + 70) == kLightButton;
  })) << call.picture("flotantes-avisos");
  EXPECT_EQ(beto_row()->granted_to_me, (std::array<std::uint8_t, 4>{}));
  ASSERT_TRUE(rig.click(*notices, 102, 71));
  EXPECT_TRUE(testkit::eventually([&] {
    return beto_row() && beto_row()->granted_to_me == std::array<std::uint8_t, 4>{1, 0, 0, 0};
  })) << call.picture("flotantes-dado");

  // The toolbar's "b-colgar", 55 points from its right end.
  const std::string identity = engine::identity_of(beto);
  auto leaves = [&] {
    int n = 0;
    for (const auto& r : call.media_server().records(identity)) n += r.value("kind", "") == "leave";
    return n;
  };
  EXPECT_EQ(leaves(), 0);
  const auto b = rig.box(*bar);
  ASSERT_TRUE(rig.click(*bar, static_cast<float>(b.width) - 55, 22));
  EXPECT_TRUE(testkit::eventually([&] { return leaves() == 1; })) << call.picture("flotantes-colgar");
  EXPECT_TRUE(testkit::eventually([&] { return !beto_row(); }));
}

}  // namespace
}  // namespace vokari::ui
