/*
 * Draws the installer's screens anew each frame and runs the installation on a worker thread
 * beside them. A frame first takes the worker's result, if there is one, then advances the
 * animations and draws the current screen, whose buttons change the app's state as they are drawn.
 * The worker reports back through a progress number and a result slot under a mutex, and the
 * screen itself changes on the window's thread. The frame loop runs without pause while something
 * moves and otherwise sleeps until woken or a short wait ends.
 */
#include "installer/window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "platform/process/processes.h"
#include "src/shell/layout.h"
#include "src/ui/host/window_icon.h"

namespace vokari::installer {
namespace {

namespace fs = std::filesystem;
using ui::host::Family;

// Sizes in points.
constexpr float kTitleSize = 19.0f;
constexpr float kBodySize = 13.5f;
constexpr float kPathSize = 12.5f;
constexpr float kLabelSize = 14.0f;
constexpr float kLogoSize = 33.28f;
// Seconds a hover or check animation takes from one end to the other.
constexpr float kAnimationTime = 1.0f / 12.0f;

// The clamp keeps alpha within its byte, since IM_COL32 shifts each value into place and a larger
// one would spill out of its channel. An alpha of 0.5 gives 127.5, rounded to 128.
ImU32 col(Rgb c, float alpha = 1.0f) {
  return IM_COL32(c.r, c.g, c.b, static_cast<int>(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255.0f)));
}

// Lives for one frame: update_installer fills in the window's edges and the content's anchors (x0
// and y0 its top left corner, yc the title's centre line, cw its width). Whatever must last until
// the next frame is kept in `app`.
struct Frame {
  InstallerApp& app;
  ui::host::Host& host;
  ui::host::HostWindow& window;
  ImDrawList* painter = nullptr;
  float dt = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  float x0 = 0, y0 = 0, yc = 0, cw = 0;

  ImFont* font(Family f, float size) const { return host.fonts().get(f, size); }

  // Text left-aligned at x and centred on y.
  void text_centred_on(Family f, float size, float x, float y, Rgb c, std::string_view text) const {
    // Each text drawn is also recorded, so that `shown` lists what the current frame displays.
    app.shown.emplace_back(text);
    ImFont* face = font(f, size);
    const ImVec2 extent = face->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    painter->AddText(face, size, {x, y - extent.y / 2}, col(c), text.data(), text.data() + text.size());
  }

  // The toolkit's boolean animation: moves toward `on` at a fixed rate.
  float animate(std::string_view id, bool on) {
    auto it = app.animations.find(id);
    // An id seen for the first time starts at its target, so a box that is ticked from the start
    // appears ticked instead of animating in.
    if (it == app.animations.end()) it = app.animations.emplace(std::string(id), on ? 1.0f : 0.0f).first;
    const float target = on ? 1.0f : 0.0f;
    const float step = dt / kAnimationTime;
    float& v = it->second;
    if (v != target) {
      // The min and max land exactly on the target, which is what lets the comparison above end
      // the animation. At 60 frames a second the step is 0.2, so a full change takes about five
      // frames.
      v = v < target ? std::min(target, v + step) : std::max(target, v - step);
      // Tells next_frame_wait to draw again without a pause; otherwise the animation would advance
      // only at the idle rate.
      app.animating = true;
    }
    return v;
  }

  // A click area under `id`: hovered, held, clicked (primary pointer button).
  struct Interaction {
    bool hovered = false, held = false, clicked = false;
  };
  // The id is hashed within the ImGui window, so two areas on one screen need different ids or
  // they would share their hover and press state. A click counts when the button is released over
  // the area it was pressed on.
  Interaction interact(std::string_view id, ImVec2 a, ImVec2 b) const {
    Interaction out;
    const ImRect rect(a, b);
    const ImGuiID item = ImGui::GetID(id.data(), id.data() + id.size());
    ImGui::ItemAdd(rect, item);
    out.clicked = ImGui::ButtonBehavior(rect, item, &out.hovered, &out.held, ImGuiButtonFlags_MouseButtonLeft);
    if (out.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return out;
  }

  bool button(std::string_view id, ImVec2 a, ImVec2 b, std::string_view label, bool primary) {
    const Interaction i = interact(id, a, b);
    // The hover fade has its own key in `animations`, the id with an "h" added.
    const float h = animate(std::string(id) + "h", i.hovered);
    const Rgb fill = primary ? mix_color(kAccent, kAccentHover, h) : mix_color(kSecondaryFill, kSecondaryHover, h);
    const Rgb ink = primary ? kOnAccent : mix_color(kSecondaryText, kSecondaryTextHover, h);
    // A held button shrinks about its centre, a 170 point one to 167.45. The click area keeps its
    // full size, so the shrinking cannot move the edge away from under the pointer.
    const float scale = i.held ? 0.985f : 1.0f;
    const ImVec2 centre{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const ImVec2 half{(b.x - a.x) / 2 * scale, (b.y - a.y) / 2 * scale};
    painter->AddRectFilled({centre.x - half.x, centre.y - half.y}, {centre.x + half.x, centre.y + half.y}, col(fill),
                           6.0f);
    app.shown.emplace_back(label);
    ImFont* face = font(Family::Medium, kLabelSize);
    const ImVec2 extent = face->CalcTextSizeA(kLabelSize, FLT_MAX, 0.0f, label.data(), label.data() + label.size());
    painter->AddText(face, kLabelSize, {centre.x - extent.x / 2, centre.y - extent.y / 2}, col(ink), label.data(),
                     label.data() + label.size());
    return i.clicked;
  }

  void checkbox(float x, float y) {
    // The area is 250 by 24 points, so clicking the label toggles the box too.
    const Interaction i = interact("escritorio", {x, y}, {x + 250, y + 24});
    if (i.clicked) app.desktop = !app.desktop;
    const float c = animate("escritorio-a", app.desktop);
    painter->AddRectFilled({x, y + 3}, {x + 18, y + 21}, col(kSecondaryFill), 4.0f);
    painter->AddRect({x, y + 3}, {x + 18, y + 21}, col(i.hovered ? kBody : kCheckBorder), 4.0f, 0, 1.0f);
    if (c > 0.02f) {
      const float cx = x + 9, cy = y + 12;
      // The tick fades in twice over: its colour is scaled up from black by `c` while its alpha
      // also follows `c`. Halfway, each accent channel is halved and alpha is 128.
      const Rgb tick{static_cast<std::uint8_t>(std::clamp(std::lround(kAccent.r * c), 0L, 255L)),
                     static_cast<std::uint8_t>(std::clamp(std::lround(kAccent.g * c), 0L, 255L)),
                     static_cast<std::uint8_t>(std::clamp(std::lround(kAccent.b * c), 0L, 255L))};
      const ImVec2 points[3] = {{cx - 4.5f, cy + 0.5f}, {cx - 1.2f, cy + 3.8f}, {cx + 4.8f, cy - 3.6f}};
      painter->AddPolyline(points, 3, col(tick, c), 0, 2.0f);
    }
    text_centred_on(Family::Regular, kBodySize, x + 28, y + 12, kSecondaryText, "Crear un acceso en el escritorio");
  }

  // Three bars take the place of the name's first letter, so the text drawn and recorded is only
  // "okari". The last bar ends at 2 × 10.79 + 4.42 = 26 points, and the text is centred on half of
  // that, 13.
  void header() const {
    for (int i = 0; i < 3; ++i) {
      const float y = y0 + static_cast<float>(i) * 10.79f;
      painter->AddRectFilled({x0, y}, {x0 + 12.48f, y + 4.42f}, col(kAccent));
    }
    text_centred_on(Family::Semi, kLogoSize, x0 + 15.6f, y0 + 13, kTitle, "okari");
  }

  void title(std::string_view text) const { text_centred_on(Family::Medium, kTitleSize, x0, yc, kTitle, text); }
  void body(std::string_view text, Rgb c) const { text_centred_on(Family::Regular, kBodySize, x0, yc + 30, c, text); }

  // The buttons hang from the bottom right corner: the primary is 170 by 42 points, the secondary
  // 92 by 42, with 8 points between them.
  ImVec2 primary_a() const { return {right - 210, bottom - 82}; }
  ImVec2 primary_b() const { return {right - 40, bottom - 40}; }
  ImVec2 secondary_a() const { return {right - 310, bottom - 82}; }
  ImVec2 secondary_b() const { return {right - 218, bottom - 40}; }

  // A button may change app.screen in the middle of the switch. The rest of the old screen is
  // still drawn, and the new one appears with the next frame.
  void screens() {
    header();
    switch (app.screen) {
      case InstallerScreen::Welcome: {
        const WelcomeTexts texts = welcome_texts(app.installed_version);
        title(texts.title);
        body("Solo para tu usuario. No pide permisos de administrador.", kBody);
        // A long path is cut off at the right margin. The clip must be popped before the checkbox
        // and the button are drawn, or it would apply to them as well.
        painter->PushClipRect({left, top}, {right - 40, bottom}, true);
        text_centred_on(Family::Regular, kPathSize, x0, yc + 52, kBody, app.places.program_folder.string());
        painter->PopClipRect();
        // The checkbox's centre is 12 points below its top, at bottom - 61, which is also the
        // centre line of the button.
        checkbox(x0, bottom - 73);
        if (button("instalar", primary_a(), primary_b(), texts.button, true)) on_install_clicked(app);
        break;
      }
      case InstallerScreen::ClientRunning:
        title("Vokari está abierto");
        body("Hay que cerrarlo para instalar. Si estás en una llamada, se va a cortar.", kWarning);
        // Goes straight to start_install: on_install_clicked would find the client still running
        // and lead back to this screen. install_client is what ends the client.
        if (button("cerrar-instalar", primary_a(), primary_b(), "Cerrar e instalar", true)) start_install(app);
        if (button("volver", secondary_a(), secondary_b(), "Volver", false)) app.screen = InstallerScreen::Welcome;
        break;
      case InstallerScreen::Installing: {
        title("Instalando…");
        const float y = yc + 32;
        painter->AddRectFilled({x0, y}, {x0 + cw, y + 4}, col(kSecondaryHover));
        if (app.displayed > 0) painter->AddRectFilled({x0, y}, {x0 + cw * app.displayed, y + 4}, col(kAccent));
        break;
      }
      case InstallerScreen::Done:
        title("Listo");
        body(app.installed_with_desktop ? "Vokari ya está en el menú de aplicaciones y en tu escritorio."
                                        : "Vokari ya está en el menú de aplicaciones.",
             kBody);
        if (button("abrir", primary_a(), primary_b(), "Abrir Vokari", true)) {
          const fs::path exe = app.places.program_folder / shell::kExecutableName;
          (void)platform::start_program(exe);  // a failure to start is not shown
          window.request_close();
        }
        if (button("cerrar", secondary_a(), secondary_b(), "Cerrar", false)) window.request_close();
        break;
      case InstallerScreen::Failed: {
        title("No se pudo instalar");
        // The failure can be long, so it is wrapped at `cw` by a direct AddText call, and has to
        // be recorded here by hand.
        app.shown.push_back(app.failure);
        ImFont* face = font(Family::Regular, kBodySize);
        painter->AddText(face, kBodySize, {x0, yc + 20}, col(kWarning), app.failure.data(),
                         app.failure.data() + app.failure.size(), cw);
        // A retry checks for running clients again, as one may have been started since the last
        // attempt.
        if (button("reintentar", primary_a(), primary_b(), "Reintentar", true)) on_install_clicked(app);
        break;
      }
    }
  }
};

// Takes the worker's result, if it is in.
void take_result(InstallerApp& app) {
  std::optional<std::expected<void, InstallError>> result;
  {
    std::lock_guard lock(app.result->mutex);
    // The swap empties the slot, so a result is acted on once. The lock is released before the
    // error text is built.
    result.swap(app.result->result);
  }
  if (!result) return;
  if (*result) {
    app.screen = InstallerScreen::Done;
  } else {
    app.failure = user_text(result->error());
    app.screen = InstallerScreen::Failed;
  }
}

InstallError window_failure(std::string host_text) {
  return InstallError{.step = InstallError::Step::Window, .system = {}, .folder = {}, .detail = std::move(host_text)};
}

}  // namespace

// Works in float so that a channel can fall as well as rise, and drops the fraction: from 10 to 20
// at t = 0.25 gives 12.5, stored as 12.
Rgb mix_color(Rgb a, Rgb b, float t) {
  auto channel = [t](std::uint8_t x, std::uint8_t y) {
    const float v = static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

// Destroying a joinable std::thread terminates the process, so this waits, if need be for the
// whole rest of a running installation.
InstallerApp::~InstallerApp() {
  if (worker.joinable()) worker.join();
}

std::unique_ptr<InstallerApp> create_installer_app(std::span<const unsigned char> payload, InstallPlaces places,
                                                   ui::host::RepaintHandle wake) {
  auto app = std::make_unique<InstallerApp>();
  // Only a view of the payload is kept, so its bytes must outlive the app and its worker. The same
  // holds for the store that `places` points to.
  app->payload = payload;
  // Read once, here: the Welcome screen keeps comparing against this value for as long as the app
  // lives.
  app->installed_version = read_installed_version(places.store);
  app->places = std::move(places);
  app->wake = std::move(wake);
  return app;
}

// Ends no client itself; if one is running, the user is asked first. The process scan runs on the
// calling thread, so the window waits for it.
void on_install_clicked(InstallerApp& app) {
  if (is_client_running(app.places.program_folder)) {
    app.screen = InstallerScreen::ClientRunning;
  } else {
    start_install(app);
  }
}

// The join matters because assigning to a std::thread that is still joinable terminates the
// process. The progress is reset before the new worker starts, so its first stores cannot be
// overwritten by the reset.
void start_install(InstallerApp& app) {
  // The previous attempt has stored its result, so its worker is at its end.
  if (app.worker.joinable()) app.worker.join();
  app.screen = InstallerScreen::Installing;
  app.progress->store(0);
  app.displayed = 0;
  // Fixed at the start for the Done screen's text. The choice alone is not enough:
  // create_shortcuts skips the desktop when its folder is not known.
  app.installed_with_desktop = app.desktop && app.places.desktop.desktop.has_value();
  try {
    // Everything is captured by value, so the worker does not read app fields that the window's
    // thread goes on changing.
    app.worker = std::thread([payload = app.payload, places = app.places, desktop = app.desktop,
                              progress = app.progress, slot = app.result, wake = app.wake] {
      ::pthread_setname_np(::pthread_self(), "instalar");
      auto result = install_client(payload, desktop, *progress, places);
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      }
      // Wakes the window only after the result is stored and the lock released, so the frame this
      // brings about can find it.
      wake();
    });
  } catch (const std::system_error&) {
    // No thread: the screen stays on Installing, as a failed start is not reported.
  }
}

void update_installer(InstallerApp& app, ui::host::Host& host, ui::host::HostWindow& window) {
  // Comes first, so a finished installation shows its outcome in this very frame.
  take_result(app);
  const double now = host.time();
  // The first frame has no predecessor and gets 0. The cap keeps an animation that begins after a
  // 250 ms idle wait from jumping: it advances by 50 ms at most.
  const float dt = app.last_time < 0 ? 0.0f : std::min(0.05f, static_cast<float>(now - app.last_time));
  app.last_time = now;
  // Covers a share of the remaining distance that depends on the time passed, not on the frame
  // count: about 30% of it for a 50 ms step.
  app.appear += (1.0f - std::exp(-7.0f * dt)) * (1.0f - app.appear);
  if (app.screen == InstallerScreen::Installing) {
    const float target = static_cast<float>(app.progress->load()) / 1000.0f;
    // The bar glides after the real progress instead of jumping with each piece. A progress of 900
    // gives a target of 0.9.
    app.displayed += (1.0f - std::exp(-10.0f * dt)) * (target - app.displayed);
  }
  // Cleared before drawing because animate sets it again while the screens are drawn;
  // next_frame_wait reads it afterwards.
  app.animating = false;
  app.shown.clear();

  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(size);
  // Begin reads these styles, so they are pushed before it; the pop after End must match their
  // number.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("instalador", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBringToFrontOnFocus);
  Frame f{.app = app, .host = host, .window = window, .painter = ImGui::GetWindowDrawList(), .dt = dt};
  f.left = 0;
  f.top = 0;
  f.right = size.x;
  f.bottom = size.y;
  ui::host::fill_opaque(f.painter, f.left, f.top, f.right, f.bottom, kPanel.r, kPanel.g, kPanel.b);
  f.x0 = f.left + 40;
  // The content starts 10 points low and rises into place as `appear` nears 1. What is anchored to
  // the bottom, the buttons and the checkbox, does not move.
  f.y0 = f.top + 40 + (1.0f - app.appear) * 10.0f;
  f.yc = f.y0 + 58;
  f.cw = f.right - f.left - 80;
  f.screens();
  ImGui::End();
  ImGui::PopStyleVar(2);
}

// `appear` approaches 1 ever more slowly, so it counts as settled at 0.995, when the content is at
// most 0.05 points from its place. Waiting for exactly 1 would keep the loop spinning for longer
// with nothing to see.
std::chrono::milliseconds next_frame_wait(const InstallerApp& app) {
  if (app.appear < 0.995f || app.screen == InstallerScreen::Installing || app.animating) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(250);
}

// The pairs match the fonts the screens draw with, so a new size used there belongs here too. This
// prepares them for a zoom of 1; the frame loop does so for the window's actual zoom.
void prepare_installer_fonts(ui::host::Host& host) {
  for (auto [family, size] : {std::pair{Family::Medium, kTitleSize},
                              {Family::Regular, kBodySize},
                              {Family::Regular, kPathSize},
                              {Family::Medium, kLabelSize},
                              {Family::Semi, kLogoSize}}) {
    (void)host.fonts().get(family, size);
  }
  host.prepare_fonts(1.0f);
}

void run_installer_frames(ui::host::Host& host, ui::host::HostWindow& window, InstallerApp& app,
                          const std::function<bool()>& stop) {
  std::chrono::milliseconds wait{0};
  int owed = 2;  // frames owed to the last input: a click is whole only a frame after it
  while (!stop() && !window.close_requested()) {
    host.wait(wait);
    // The close request may have arrived during the wait, in which case no further frame is drawn.
    if (window.close_requested()) break;
    if (window.woken()) owed = 2;
    host.prepare_fonts(window.zoom());
    window.begin_frame();
    update_installer(app, host, window);
    window.end_frame(kClear[0], kClear[1], kClear[2]);
    if (owed > 0) --owed;
    // After an input, the first frame leaves one owed and the second follows at once; only then
    // does next_frame_wait decide.
    wait = owed > 0 ? std::chrono::milliseconds(0) : next_frame_wait(app);
  }
}

std::expected<std::unique_ptr<ui::host::HostWindow>, InstallError> open_installer_window(ui::host::Host& host) {
  auto opened = host.open_window({.title = std::string(kWindowTitle),
                                  .width = kWindowWidth,
                                  .height = kWindowHeight,
                                  .min_width = kWindowWidth,
                                  .min_height = kWindowHeight,
                                  .visible = true,
                                  .resizable = false,
                                  // The client's icon; a PNG that does not decode leaves none.
                                  .icon = ui::host::load_window_icon(ui::host::embedded_icon_png())});
  // The host's own text becomes the error's detail, which user_text puts after the window message.
  if (!opened) return std::unexpected(window_failure(std::move(opened.error())));
  prepare_installer_fonts(host);
  return std::move(*opened);
}

// The exit code tells whether the window could be opened: a failed installation is shown on its
// screen and still ends with 0.
int run_installer_window(std::span<const unsigned char> payload, InstallPlaces places) {
  auto made = ui::host::Host::create();
  if (!made) {
    std::fprintf(stderr, "Vokari: %s\n", user_text(window_failure(std::move(made.error()))).c_str());
    return 1;
  }
  std::unique_ptr<ui::host::Host> host = std::move(*made);
  auto opened = open_installer_window(*host);
  if (!opened) {
    std::fprintf(stderr, "Vokari: %s\n", user_text(opened.error()).c_str());
    return 1;
  }
  std::unique_ptr<ui::host::HostWindow> window = std::move(*opened);
  auto app = create_installer_app(payload, std::move(places), host->repaint_handle());
  run_installer_frames(*host, *window, *app, [] { return false; });
  // The window closes first; a running installation still finishes before the process ends.
  window.reset();
  // Joins the worker while the host still exists, since the worker's last act is to call the
  // repaint handle obtained from it.
  app.reset();
  return 0;
}

}  // namespace vokari::installer
