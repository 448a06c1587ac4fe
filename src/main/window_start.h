#pragma once
// The client's window start, the program's composition root: builds the window's
// `ClientApp` and links it to the rest of the system (the command queue, the shared call
// record, the mixer, the threads "atajos" and "motor", the user's files, the seven initial
// commands, the update threads), with the machine's sound server, screen, injected input
// and media library wired in by `client_engine_setup`.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_engine.h"
#include "src/main/tray.h"
#include "src/proto/keys.h"
#include "src/ui/app.h"
#include "src/update/self_update.h"
#include "utils/async/queue.h"

namespace vokari::shell {

// What the start-up hands the window.
struct ClientStart {
  proto::Identity identity;
  std::string server_address;
  std::optional<std::string> pending_invite;
  std::filesystem::path data_folder;
};

// How the engine reaches the machine; the client takes the sound system and the media
// library, tests may take something smaller.
struct EngineSetup {
  engine::EngineMedia media;
  std::shared_ptr<wasapi::AudioChoices> audio_choices;
  // Extra trust anchors of the signalling and media servers (tests: their own CA).
  std::vector<std::string> extra_ca_pem;
  // Adjusts every media-room join (see EngineInputs); none: the defaults.
  std::function<void(room::RoomOptions&, rtc_engine::SessionEnvironment&)> media_join_setup;
  // Where updates come from; none: no update check and no update (tests).
  std::optional<update::DownloadHost> update_host;
  // The key the update manifest must be signed with; none: the program's built-in key.
  // Only test programs give their own.
  std::optional<proto::PublicKey> update_key;
  // Starts "motor" on its own (the error is the system's reason); none: the engine thread
  // of the program. Tests take the command queue's receiving end here.
  std::function<std::expected<void, std::string>(engine::EngineInputs, rt::QueueReceiver<engine::CallCommand>)>
      start_motor;
  // Remote control's injector and the sharer's pointer; none: neither is available.
  std::shared_ptr<platform::InputInjector> input_injector;
  std::shared_ptr<platform::PointerSource> pointer_source;
  // Fills in the engine's links to the machine (`media`, `input_injector` and
  // `pointer_source`: the sound system, screen sharing, injected input and the sharer's
  // pointer, each with a display connection of its own) just before "motor" starts;
  // none: those fields as given.
  std::function<void(engine::EngineInputs&)> connect_machine;
  // Whether "atajos" and "motor" start once the first frame is on the screen
  // (`app_first_frame_shown`) rather than in `start_engine`: the window shows before they
  // load the sound system and open their display connections, and what it sends before
  // then waits in the command queue. Off: they start at once (tests that take the queue).
  bool threads_after_first_frame = false;
  // Starts "atajos"; none: the program runs without tray icon and hot keys.
  std::function<std::unique_ptr<TrayThread>(rt::QueueSender<engine::CallCommand>, std::shared_ptr<TrayRequests>)>
      start_tray;
  // Starts the thread "actualizar" for the offer in the record (whose updating flag the
  // window has set); none: an accepted offer starts nothing.
  std::function<void(std::shared_ptr<update::UpdateState>)> start_update;
  // The clipboard's text for the home screen's first run; none: the desktop's clipboard.
  std::function<std::optional<std::string>()> read_clipboard;
  // The instant of each frame (the call's timer, notices, the copied-link label); none:
  // the steady clock. Only test programs give their own.
  std::function<ui::Instant()> frame_clock;
};

// Builds the window's application: see the file comment. The style goes into the current
// toolkit context (the main window's); the host has baked the fonts. The only failure
// stops the program ("hilo del motor").
std::unique_ptr<ui::ClientApp> start_engine(ClientStart start, EngineSetup setup, ui::host::RepaintHandle repaint);

// Opens the main window, starts the application and runs the frame loop until the
// window closes; the exit code of the process.
int run_client_window(ClientStart start, EngineSetup setup);

// The engine setup of the client on this machine: the sound server and the media library.
EngineSetup client_engine_setup(const std::filesystem::path& data_folder);

}  // namespace vokari::shell
