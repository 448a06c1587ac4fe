#pragma once
// The installer's window: 600 × 290, a logo header and one of five screens (the offer,
// a client running, installing, done, failed), with its own rounded button and animated
// checkbox. The installation runs on the worker thread "instalar", which wakes the window
// when its result is in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "installer/install.h"
#include "src/ui/host/window_host.h"

namespace vokari::installer {

inline constexpr std::string_view kWindowTitle = "Instalar Vokari";
inline constexpr int kWindowWidth = 600;
inline constexpr int kWindowHeight = 290;

enum class InstallerScreen : std::uint8_t { Welcome, ClientRunning, Installing, Done, Failed };

// The worker's result, empty while it runs.
struct ResultSlot {
  std::mutex mutex;
  std::optional<std::expected<void, InstallError>> result;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The palette.
inline constexpr Rgb kAccent{61, 198, 112};
inline constexpr Rgb kAccentHover{87, 214, 135};
inline constexpr Rgb kOnAccent{7, 18, 11};
inline constexpr Rgb kSecondaryFill{23, 25, 27};
inline constexpr Rgb kSecondaryHover{32, 35, 38};
inline constexpr Rgb kSecondaryText{196, 200, 204};
inline constexpr Rgb kSecondaryTextHover{234, 235, 236};
inline constexpr Rgb kTitle{234, 235, 236};
inline constexpr Rgb kBody{140, 145, 151};
inline constexpr Rgb kCheckBorder{37, 40, 43};
inline constexpr Rgb kWarning{217, 164, 58};
inline constexpr Rgb kPanel{14, 15, 16};
inline constexpr float kClear[3] = {0.055f, 0.059f, 0.063f};

// a + (b - a) × t per channel, clamped to 255.
Rgb mix_color(Rgb a, Rgb b, float t);

struct InstallerApp {
  ~InstallerApp();

  std::span<const unsigned char> payload;
  InstallPlaces places;
  std::optional<std::string> installed_version;
  InstallerScreen screen = InstallerScreen::Welcome;
  std::string failure;  // the Failed screen's message
  std::shared_ptr<std::atomic<std::uint32_t>> progress = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<ResultSlot> result = std::make_shared<ResultSlot>();
  float displayed = 0;                 // the progress bar, 0..1
  float appear = 0;                    // the opening animation, 0..1
  bool desktop = true;                 // the desktop-shortcut choice
  bool installed_with_desktop = true;  // the choice of the installation that ran
  // Per widget id: the hover and check animations, 0..1.
  std::map<std::string, float, std::less<>> animations;
  bool animating = false;          // an animation moved this frame
  std::vector<std::string> shown;  // the texts the last frame drew, in order
  double last_time = -1;
  ui::host::RepaintHandle wake;
  std::thread worker;
};

// The application state at start: the installed version read once, the Welcome screen.
std::unique_ptr<InstallerApp> create_installer_app(std::span<const unsigned char> payload, InstallPlaces places,
                                                   ui::host::RepaintHandle wake);

// "Instalar", "Reintentar": to "Vokari está abierto" when a client runs, else installs.
void on_install_clicked(InstallerApp& app);
// Installing, progress 0, and the worker "instalar" started.
void start_install(InstallerApp& app);

// One frame: takes the worker's result, animates, and draws the header and the screen.
void update_installer(InstallerApp& app, ui::host::Host& host, ui::host::HostWindow& window);
// How long the loop may wait before the next frame: none continuously (while opening,
// installing or animating), else 0.25 s.
std::chrono::milliseconds next_frame_wait(const InstallerApp& app);

// The frame loop until the window closes or `stop` says so.
void run_installer_frames(ui::host::Host& host, ui::host::HostWindow& window, InstallerApp& app,
                          const std::function<bool()>& stop);
// Opens the fixed-size window "Instalar Vokari" and bakes its faces.
std::expected<std::unique_ptr<ui::host::HostWindow>, InstallError> open_installer_window(ui::host::Host& host);
// Opens the window and runs it; the process's exit code.
int run_installer_window(std::span<const unsigned char> payload, InstallPlaces places);

// The sizes of the faces the window draws with, baked ahead of its first frame.
void prepare_installer_fonts(ui::host::Host& host);

}  // namespace vokari::installer
