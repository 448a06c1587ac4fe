// A real call on this machine, without a window: our signalling server and the test media
// server on loopback, two headless engines (Ana hosts, Beto is invited), each speaking a
// tone of its own, and the call printed as it happens: the invitation link, the knock and
// the admission, what each side hears, a chat line, a file sent and checked, the figures of
// the statistics pass, and the hang-up. Exits 0 when every step worked; otherwise it says
// which step failed, with what the engines said about it, and exits 1.
//
// With --share Ana also shares her screen (the display of DISPLAY, or an Xvfb of its own
// with colour bars painted on it when DISPLAY is unset or empty), and the demo tells how
// many frames Beto received, their size and rate, and the bars he saw.
//
// With --host-for-window <client> only Ana is headless: the program's own window (the
// development client) joins her room with the link and a person drives it.
//
//   vokari_call_demo [--share | --host-for-window <client>]
//   (VOKARI_MEDIA_SERVER names the test media server's binary)
//
// The engines' log goes to a temporary file, named on the terminal when the call fails and
// removed otherwise. Everything else the call writes (the two homes with their received
// files, the media server's certificate, key and secret) is in temporary folders of the
// owner only, removed at the end. INT or TERM ends the call the same way and exits 130 or
// 143.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/share_media.h"
#include "src/engine/file_transfer.h"
#include "src/proto/keys.h"
#include "testing/call_demo/headless_media.h"
#include "testing/signal_server/open_label.h"
#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/support/tone.h"
#include "utils/async/spawn.h"
#include "utils/hkdf.h"
#include "utils/secure_random.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/x_display.h"

namespace {

using namespace vokari;
using namespace vokari::engine;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A step that did not work ends the demo, with what the engines show about it.
struct StepFailed {
  std::string what;
  std::string engines_say = {};
};
// INT or TERM ends it too.
struct Interrupted {};

// The signal that asked the demo to stop, or 0.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) { stop_signal.store(signal); }

// INT and TERM set `stop_signal`; the waits below notice it within their polling step. A
// shell starts a background program with INT ignored: the demo takes it all the same.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// What the engines show when a step fails, and whether one has given up on the call (set
// while they run).
std::function<std::string()> describe_engines;
std::function<bool()> engines_gave_up;

void say(const std::string& line) { std::cout << line << std::endl; }

void wait_for(const std::string& step, const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (stop_signal.load() != 0) throw Interrupted{};
    if (std::chrono::steady_clock::now() > until || (engines_gave_up && engines_gave_up())) {
      throw StepFailed{step, describe_engines ? describe_engines() : std::string()};
    }
    std::this_thread::sleep_for(20ms);
  }
}

void pause_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_signal.load() != 0) throw Interrupted{};
    std::this_thread::sleep_for(20ms);
  }
}

// A temporary folder of the owner only (mode 0700), removed with everything in it when
// this goes.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw StepFailed{"crear una carpeta temporal en " + pattern};
    path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Level of a tone in the recording, in dB relative to full scale (about).
double level_db(const std::vector<std::int16_t>& samples, double hz) {
  if (samples.empty()) return -120;
  const double energy = testkit::energy_at(samples, hz);
  const double amplitude = 2 * std::sqrt(std::max(energy, 0.0)) / static_cast<double>(samples.size());
  return 20 * std::log10(std::max(amplitude / 32768.0, 1e-6));
}

struct Side {
  Side(std::string n, double h, proto::Identity id) : name(std::move(n)), hz(h), identity(std::move(id)) {}
  std::string name;
  double hz = 0;
  proto::Identity identity;
  PersonKey key{};
  SharedCallHandle shared;
  std::shared_ptr<testkit::MixerRecording> output = std::make_shared<testkit::MixerRecording>();
  std::unique_ptr<CallEngine> engine;
  rt::QueueSender<CallCommand> commands;
  rt::JoinHandle<void> loop;

  SharedCallState state() const { return *shared->lock(); }
  void send(CallCommand c) const {
    if (!commands.send(std::move(c))) throw StepFailed{name + ": the engine no longer takes commands"};
  }
  // The last second of what this side played, the other side's tone at `hz`.
  double hears(double other_hz) const {
    auto left = output->left();
    if (left.size() > 48'000) left.erase(left.begin(), left.end() - 48'000);
    return level_db(left, other_hz);
  }
};

// Ana shares her screen, Beto receives it: how many frames reached his frame slot, their
// size and rate, and (on the demo's own display) which colour bars he sees. Then she stops.
void share_screen(Side& ana, Side& beto, bool bars) {
  ana.send(command::StartShare{
      .choice = ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
  auto row = [&]() -> std::optional<ParticipantRow> {
    for (const auto& r : beto.state().participants)
      if (r.key == ana.key) return r;
    return std::nullopt;
  };
  wait_for("Beto ve que Ana comparte su pantalla", [&] { return row() && row()->shares_screen && row()->selected; });
  wait_for(
      "llegan cuadros de la pantalla de Ana", [&] { return row()->frame_counter->load() >= 10; }, 30s);
  const std::uint32_t before = row()->frame_counter->load();
  const auto t0 = std::chrono::steady_clock::now();
  pause_for(3s);
  const std::uint32_t after = row()->frame_counter->load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto picture = testkit::latest_frame(row()->frame_slot);
  if (!picture) throw StepFailed{"Beto no tiene ningún cuadro de la pantalla de Ana"};
  char line[200];
  std::snprintf(line, sizeof line,
                "pantalla: Beto recibió %u cuadros de la pantalla de Ana (%.1f por segundo), de %ux%u", after,
                (after - before) / seconds, picture->width, picture->height);
  say(line);
  if (bars) {
    wait_for(
        "Beto ve las barras de colores",
        [&] {
          const auto p = testkit::latest_frame(row()->frame_slot);
          return p && testkit::bars_seen(*p, 24) == testkit::bar_colours().size();
        },
        20s);
    say("pantalla: Beto ve las " + std::to_string(testkit::bar_colours().size()) + " barras de colores de Ana");
  }
  const auto sent = ana.state();
  std::snprintf(line, sizeof line, "pantalla: Ana captura a %.0f cuadros por segundo, codificador %s", sent.capture_fps,
                sent.encoder_name.empty() ? "(el de la biblioteca de medios)" : sent.encoder_name.c_str());
  say(line);
  ana.send(command::StopShare{});
  wait_for("Ana deja de compartir", [&] { return row() && !row()->shares_screen; });
  say("pantalla: Ana dejó de compartir");
}

proto::Identity fresh_identity() {
  proto::Key32 seed{};
  random_bytes(seed);
  return proto::identity_from_seed(seed);
}

const char* phase_name(CallPhase phase) {
  switch (phase) {
    case CallPhase::Idle: return "sin llamada";
    case CallPhase::Connecting: return "conectando";
    case CallPhase::WaitingAdmission: return "esperando que le admitan";
    case CallPhase::InCall: return "en la llamada";
    case CallPhase::Rejected: return "no le admitieron";
    case CallPhase::Failed: return "la llamada falló";
  }
  return "?";
}

// One line per side: its phase and what its engine shows (failure, notice, reconnecting).
std::string describe(const Side& side) {
  const auto st = side.state();
  std::string line = "  " + side.name + ": " + phase_name(st.phase);
  if (!st.failure_text.empty()) line += "; fallo: " + st.failure_text;
  if (!st.notice.empty()) line += "; aviso: " + st.notice;
  if (st.reconnecting) line += "; reconectando";
  for (const auto& row : st.participants) {
    if (!row.in_media_room) line += "; " + row.name + " no está en la sala de medios";
  }
  return line + "\n";
}

// The display Ana shares: the environment's, or an Xvfb of the demo's own with the colour
// bars on it.
struct ShareDisplay {
  std::optional<testkit::XDisplay> own;
  std::unique_ptr<testkit::ScreenPainter> painter;
  std::string name;
  bool painted() const { return painter != nullptr; }
};

std::unique_ptr<ShareDisplay> open_share_display() {
  auto out = std::make_unique<ShareDisplay>();
  const char* env = std::getenv("DISPLAY");
  if (env != nullptr && *env != '\0') {
    out->name = env;
    return out;
  }
  out->own.emplace(false, "1280x720x24");
  if (!out->own->ok()) throw StepFailed{"Xvfb no arrancó (hace falta para compartir la pantalla)"};
  out->name = out->own->name();
  out->painter = std::make_unique<testkit::ScreenPainter>(out->name);
  if (!out->painter->ok()) throw StepFailed{"no se pudo pintar en la pantalla de prueba"};
  return out;
}

// Our signalling server and the test media server on loopback, with this run's authority.
struct CallServers {
  testkit::MediaServerProcess media_server;
  testkit::TestCa ca;
  std::unique_ptr<testkit::SignalServer> signal;
  std::shared_ptr<SignallingTls> tls;
  std::string address;
};

std::unique_ptr<CallServers> start_servers() {
  media::media_runtime_set_options(media::testkit::loopback_factory_options());
  auto servers = std::make_unique<CallServers>();
  if (!servers->media_server.ok()) throw StepFailed{servers->media_server.failure()};
  say("servidor de medios: " + servers->media_server.url());
  const auto cert = servers->ca.issue_server({"localhost"}, {"127.0.0.1"});
  testkit::SignalServerOptions options;
  options.cert_pem = cert.cert_pem;
  options.key_pem = cert.key_pem;
  options.media_url = servers->media_server.url();
  options.media_secret = servers->media_server.secret();
  options.open_label = std::string(testkit::kOpenRoomLabel);
  auto signal_server = testkit::SignalServer::start(std::move(options));
  if (!signal_server) throw StepFailed{"the signalling server did not start: " + signal_server.error()};
  servers->signal = std::move(*signal_server);
  auto tls = SignallingTls::create({servers->ca.cert_pem()});
  if (!tls) throw StepFailed{"the signalling server's authority was refused"};
  servers->tls = *tls;
  servers->address = "wss://localhost:" + std::to_string(servers->signal->port()) + "/ws";
  say("servidor de señalización: " + servers->address);
  return servers;
}

// One headless engine on the demo's runtime, speaking a tone of `hz`.
std::unique_ptr<Side> start_side(std::string name, double hz, CallServers& servers, const fs::path& home,
                                 asio::thread_pool& pool, rt::SystemClock& clock, const ShareDisplay* share_display) {
  auto side = std::make_unique<Side>(std::move(name), hz, fresh_identity());
  side->key = side->identity.public_key();
  side->shared = std::make_shared<SharedCall>(SharedCallState::initial(side->key));
  EngineMedia media = testkit::tone_media(hz, side->output);
  // Ana shares her screen through the same wiring every engine of the program uses.
  if (share_display && side->name == "Ana" &&
      !wire_screen_share(media.share, ScreenShareSetup{.display = share_display->name, .audio = nullptr}))
    throw StepFailed{"no se pudo abrir la pantalla " + share_display->name};
  EngineInputs in{.identity = side->identity,
                  .server_address = servers.address,
                  .shared = side->shared,
                  .repaint = {},
                  .mixer = std::make_shared<mixer::Mixer>(),
                  .mic_level = nullptr,
                  .shared_sound_level = nullptr,
                  .audio_choices = std::make_shared<wasapi::AudioChoices>(),
                  .data_folder = home / side->name,
                  .media = std::move(media),
                  .signalling_tls = servers.tls,
                  .second_link_host = "",
                  .shared_monitor = nullptr,
                  .input_injector = nullptr,
                  .pointer_source = nullptr};
  side->engine = std::make_unique<CallEngine>(std::move(in), clock);
  side->engine->media_room.join_setup = [&media_server = servers.media_server](room::RoomOptions& o,
                                                                               rtc_engine::SessionEnvironment& env) {
    o.rtc_configuration = media::testkit::host_only_config();
    env.signal.extra_ca_pem = {media_server.ca_pem()};
  };
  auto [tx, rx] = rt::make_queue<CallCommand>();
  side->commands = std::move(tx);
  side->loop = rt::spawn(pool.get_executor(), engine_loop(*side->engine, std::move(rx), LoopOptions{}), "motor");
  return side;
}

// The demo's home: everything it writes (received files, the data folders) stays there and
// is removed at the end, with the desktop's folders inside.
void use_home(const TempFolder& home) {
  ::setenv("HOME", home.path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path / ".config").c_str(), 1);
}

int run(bool share) {
  TempFolder home("vokari-llamada-");
  use_home(home);
  auto servers = start_servers();

  std::unique_ptr<ShareDisplay> share_display;
  if (share) {
    share_display = open_share_display();
    say("pantalla para compartir: " + share_display->name +
        (share_display->painted() ? " (Xvfb propio, con barras de colores)" : ""));
  }

  // The clock outlives the runtime: tasks the runtime still holds when it goes may touch it.
  std::optional<rt::SystemClock> clock_holder;
  asio::thread_pool pool{4};
  rt::SystemClock& clock = clock_holder.emplace(pool.get_executor());
  auto start = [&](std::string name, double hz) {
    return start_side(std::move(name), hz, *servers, home.path, pool, clock, share_display.get());
  };
  auto ana = start("Ana", 440);
  auto beto = start("Beto", 660);
  describe_engines = [&] { return describe(*ana) + describe(*beto); };
  engines_gave_up = [&] {
    for (const Side* s : {ana.get(), beto.get()}) {
      const CallPhase phase = s->state().phase;
      if (phase == CallPhase::Failed || phase == CallPhase::Rejected) return true;
    }
    return false;
  };
  struct Forget {
    ~Forget() {
      describe_engines = nullptr;
      engines_gave_up = nullptr;
    }
  } forget_engines;
  auto finish = [&] {
    for (Side* s : {ana.get(), beto.get()}) s->commands.reset();
    for (Side* s : {ana.get(), beto.get()}) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!s->loop.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
  };
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish_guard{finish};

  // 1. Ana opens a room; the link is what she would send.
  ana->send(command::OpenRoom{.name = "Ana"});
  wait_for("Ana abre la sala", [&] { return ana->state().phase == CallPhase::InCall; });
  const std::string link = ana->state().invite_link;
  say("Ana abrió una sala. Enlace de invitación: " + link);

  // 2. Beto follows the link and knocks; Ana admits him.
  beto->send(command::JoinLink{.link = link, .name = "Beto"});
  wait_for("Beto llama a la puerta", [&] { return !ana->state().knocking.empty(); });
  say("Beto llama a la puerta; Ana ve: " + ana->state().knocking.front().name);
  ana->send(command::AdmitPerson{.person = beto->key});
  wait_for("Beto entra en la llamada", [&] { return beto->state().phase == CallPhase::InCall; });
  say("Ana admitió a Beto: los dos están en la llamada");

  // 3. Each hears the other's voice (Ana speaks at 440 Hz, Beto at 660 Hz).
  auto in_media = [](const Side& s) {
    const auto st = s.state();
    return !st.participants.empty() && st.participants.front().in_media_room;
  };
  wait_for("los dos entran en la sala de medios", [&] { return in_media(*ana) && in_media(*beto); });
  wait_for(
      "cada uno oye al otro", [&] { return ana->hears(660) > -40 && beto->hears(440) > -40; }, 30s);
  pause_for(1s);
  char line[160];
  std::snprintf(line, sizeof line, "Ana oye a Beto (660 Hz) a %.1f dBFS; Beto oye a Ana (440 Hz) a %.1f dBFS",
                ana->hears(660), beto->hears(440));
  say(line);
  std::snprintf(line, sizeof line, "  (en frecuencias que nadie emite: %.1f y %.1f dBFS)", ana->hears(1300),
                beto->hears(1300));
  say(line);

  // 4. A chat line, end-to-end encrypted.
  ana->send(command::SendChat{.text = "Hola, Beto. ¿Me oyes?"});
  wait_for("el chat llega", [&] {
    const auto st = beto->state();
    return !st.chat.empty() && st.chat.back().text == "Hola, Beto. ¿Me oyes?";
  });
  say("chat: Beto recibió de " + beto->state().chat.back().author + ": " + beto->state().chat.back().text);

  // 5. A file, checked byte for byte at the other side.
  const fs::path sent = home.path / "informe.bin";
  std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 123);
  random_bytes(bytes);
  std::ofstream(sent, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ana->send(command::SendFile{.path = sent});
  wait_for("Beto recibe la oferta del archivo", [&] { return !beto->state().file_offers.empty(); });
  const PendingFileOffer offer = beto->state().file_offers.front();
  say("archivo: Ana ofrece \"" + offer.file_name + "\" (" + std::to_string(offer.size) + " bytes); Beto acepta");
  beto->send(command::AnswerFileOffer{.person = ana->key, .transfer_id = offer.transfer_id, .accept = true});
  // Where the product puts received files: the desktop's download folder, here the home's.
  const fs::path received = default_downloads_folder() / "informe.bin";
  wait_for(
      "el archivo llega entero",
      [&] {
        std::error_code ec;
        return fs::exists(received, ec) && fs::file_size(received, ec) == bytes.size();
      },
      60s);
  std::ifstream in(received, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != bytes) throw StepFailed{"el archivo recibido no es igual al enviado"};
  const auto digest = sha256(bytes);
  say("archivo: llegó entero a " + received.string() + " (SHA-256 " + proto::testkit::to_hex(digest).substr(0, 16) +
      "…)");
  for (const auto& t : beto->state().transfers) say("  Beto ve: " + t.file_name + " — " + t.state);

  // 6. Ana shares her screen; Beto's window would draw the frames that reach his frame slot.
  if (share_display) share_screen(*ana, *beto, share_display->painted());

  // 7. The statistics pass (every 2 s) fills in the connection figures of each person.
  auto figures_in = [](const Side& s) {
    const auto st = s.state();
    return !st.participants.empty() && st.participants.front().download_kbps > 0;
  };
  wait_for(
      "la pasada de estadísticas da cifras", [&] { return figures_in(*ana) && figures_in(*beto); }, 20s);
  for (const Side* s : {ana.get(), beto.get()}) {
    for (const auto& row : s->state().participants) {
      std::snprintf(line, sizeof line,
                    "cifras de %s sobre %s: bajada %.1f kbit/s, retardo %.0f ms, paquetes perdidos %lld%s%s",
                    s->name.c_str(), row.name.c_str(), row.download_kbps, row.delay_ms,
                    static_cast<long long>(row.packets_lost), row.codec.empty() ? "" : ", códec ", row.codec.c_str());
      say(line);
    }
  }

  // 8. Both hang up; the engines end the call and let go of the room.
  ana->send(command::HangUp{});
  beto->send(command::HangUp{});
  wait_for("los dos cuelgan",
           [&] { return ana->state().phase == CallPhase::Idle && beto->state().phase == CallPhase::Idle; });
  say("Ana y Beto colgaron.");
  return 0;
}

// The window's side of the demo: Ana, headless, opens a room and the program's own window
// (the development client `program`) starts with her link, in a home of its own under the
// demo's. Ana admits whoever knocks, speaks her tone, sends a chat line and offers a small
// file once the guest is in the media room. Closing the window ends the demo: 0 when the
// window's person was admitted.
int run_host_for_window(const std::string& program) {
  // The sound server of the desktop is found by its cookie in the real home.
  std::string cookie;
  if (const char* c = std::getenv("PULSE_COOKIE"); c != nullptr) {
    cookie = c;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && fs::exists(fs::path(h) / ".config/pulse/cookie")) {
    cookie = (fs::path(h) / ".config/pulse/cookie").string();
  }
  TempFolder home("vokari-llamada-");
  use_home(home);
  auto servers = start_servers();
  const fs::path authority = home.path / "autoridades.pem";
  std::ofstream(authority) << servers->ca.cert_pem() << servers->media_server.ca_pem();

  std::optional<rt::SystemClock> clock_holder;
  asio::thread_pool pool{4};
  rt::SystemClock& clock = clock_holder.emplace(pool.get_executor());
  auto ana = start_side("Ana", 440, *servers, home.path, pool, clock, nullptr);
  describe_engines = [&] { return describe(*ana); };
  struct Forget {
    ~Forget() { describe_engines = nullptr; }
  } forget_engines;
  struct Finish {
    Side& side;
    ~Finish() {
      side.commands.reset();
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!side.loop.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
  } finish_guard{*ana};

  ana->send(command::OpenRoom{.name = "Ana"});
  wait_for("Ana abre la sala", [&] { return ana->state().phase == CallPhase::InCall; });
  const std::string link = ana->state().invite_link;
  say("Ana abrió una sala. Enlace de invitación: " + link);

  // The window, with the link as its first argument and the test servers in its
  // environment; its own home keeps it away from the desktop's menus and settings.
  const fs::path window_home = home.path / "ventana";
  fs::create_directories(window_home);
  const pid_t window = ::fork();
  if (window == 0) {
    ::setenv("HOME", window_home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (window_home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (window_home / ".config").c_str(), 1);
    ::setenv("VOKARI_DEV_SIGNAL", servers->address.c_str(), 1);
    ::setenv("VOKARI_DEV_CA", authority.c_str(), 1);
    if (!cookie.empty()) ::setenv("PULSE_COOKIE", cookie.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), link.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (window < 0) throw StepFailed{"no se pudo abrir la ventana (" + program + ")"};
  struct EndWindow {
    pid_t pid;
    bool ended = false;
    ~EndWindow() {
      if (ended) return;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } end_window{window};
  say("La ventana está abierta con el enlace: escribe tu nombre y pulsa «Entrar». Ciérrala para terminar.");

  bool admitted = false, greeted = false;
  int window_status = 0;
  while (true) {
    if (stop_signal.load() != 0) throw Interrupted{};
    if (::waitpid(window, &window_status, WNOHANG) == window) {
      end_window.ended = true;
      break;
    }
    const SharedCallState st = ana->state();
    if (!st.knocking.empty()) {
      say(st.knocking.front().name + " llama a la puerta; Ana le admite");
      ana->send(command::AdmitPerson{.person = st.knocking.front().key});
    }
    if (!admitted && !st.participants.empty()) {
      admitted = true;
      say("Ana admitió a " + st.participants.front().name + ": los dos están en la llamada");
    }
    if (admitted && !greeted && !st.participants.empty() && st.participants.front().in_media_room) {
      greeted = true;
      ana->send(command::SendChat{.text = "Hola, soy Ana. ¿Me oyes? Suena mi tono de 440 Hz."});
      const fs::path note = home.path / "saludo.txt";
      std::ofstream(note) << "Un archivo pequeño de Ana.\n";
      ana->send(command::SendFile{.path = note});
      say("Ana habla (440 Hz), escribe en el chat y ofrece el archivo saludo.txt");
    }
    std::this_thread::sleep_for(st.knocking.empty() ? 50ms : 500ms);
  }
  say("La ventana se cerró.");
  ana->send(command::HangUp{});
  if (!admitted) {
    // Said on the terminal with what the window last logged (a display it could not open,
    // say), and the log is kept.
    std::string how = "se cerró antes";
    if (WIFEXITED(window_status) && WEXITSTATUS(window_status) != 0) {
      how = "terminó con el estado " + std::to_string(WEXITSTATUS(window_status));
    } else if (WIFSIGNALED(window_status)) {
      how = "terminó por la señal " + std::to_string(WTERMSIG(window_status));
    }
    throw StepFailed{"entrar desde la ventana. Nadie entró a la llamada desde la ventana: la ventana " + how};
  }
  return 0;
}

}  // namespace

// The engines' log: standard error goes to a temporary file from here on; the demo's own
// failure lines go to the terminal's standard error, kept aside.
class EngineLog {
 public:
  EngineLog() {
    std::string pattern = (fs::temp_directory_path() / "vokari-llamada-XXXXXX.log").string();
    const int fd = ::mkstemps(pattern.data(), 4);  // mode 0600
    if (fd < 0) return;
    path_ = pattern;
    terminal_ = ::fdopen(::dup(STDERR_FILENO), "w");
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Says it on the terminal's standard error.
  void tell(const std::string& text) const {
    std::fputs(text.c_str(), terminal_ != nullptr ? terminal_ : stderr);
    std::fflush(terminal_ != nullptr ? terminal_ : stderr);
  }
  // The last warnings and errors of the engines, then where the whole log is; it stays.
  void show_and_keep() {
    std::fflush(stderr);
    if (path_.empty()) return;
    std::ifstream in(path_);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      if (line.find("[warning]") == std::string::npos && line.find("[error]") == std::string::npos &&
          line.find("[critical]") == std::string::npos) {
        continue;
      }
      last.push_back(std::move(line));
      if (last.size() > 12) last.pop_front();
    }
    if (!last.empty()) {
      std::string text = "Lo último que dijeron los motores:\n";
      for (const auto& l : last) text += "  " + l + "\n";
      tell(text);
    }
    tell("El registro de los motores está en " + path_.string() + "\n");
    path_.clear();
  }
  ~EngineLog() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

 private:
  fs::path path_;
  std::FILE* terminal_ = nullptr;
};

int main(int argc, char** argv) {
  bool share = false;
  std::optional<std::string> window_program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--share") {
      share = true;
    } else if (arg == "--host-for-window" && i + 1 < argc) {
      window_program = argv[++i];
    } else {
      std::cerr << "uso: vokari_call_demo [--share | --host-for-window <cliente>]" << std::endl;
      return 2;
    }
  }
  catch_stop_signals();
  EngineLog log;
  try {
    const int status = window_program ? run_host_for_window(*window_program) : run(share);
    if (status == 0) std::cout << "La llamada funcionó." << std::endl;
    return status;
  } catch (const Interrupted&) {
    const int signal = stop_signal.load();
    log.tell(std::string("La llamada se interrumpió (") + (signal == SIGINT ? "INT" : "TERM") +
             "): se colgó y se borró lo que había escrito.\n");
    return 128 + signal;
  } catch (const StepFailed& f) {
    log.tell("La llamada falló en el paso: " + f.what + "\n" + f.engines_say);
    log.show_and_keep();
    return 1;
  } catch (const std::exception& e) {
    log.tell(std::string("La llamada falló: ") + e.what() + "\n");
    log.show_and_keep();
    return 1;
  }
}
