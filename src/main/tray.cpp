/*
 * Runs the tray icon and the hot keys on a thread of their own, turning each desktop event into
 * either a queued engine command or an atomic flag. TrayThread owns the desktop and the thread;
 * the thread only borrows the desktop, so it has to end before the desktop is destroyed. Hot keys
 * are looked up in kHotKeys by id, and a menu choice by its position.
 */
#include "src/main/tray.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/audio/thread.h"
#include "src/ui/host/window_icon.h"
#include "utils/log.h"
#include "utils/overload.h"

namespace vokari::shell {

namespace {

// The values are positions in the list given to popup_menu, so the two must keep the same order.
enum MenuItem : std::size_t { kOpen = 0, kQuit = 1 };

void run_action(HotKeyAction action, rt::QueueSender<engine::CallCommand>& commands, TrayRequests& requests) {
  using namespace engine::command;
  switch (action) {
    case HotKeyAction::CutRemoteControl: commands.send(CutRemoteControl{}); break;
    case HotKeyAction::ToggleMute: commands.send(ToggleMute{}); break;
    case HotKeyAction::StopShare: commands.send(StopShare{}); break;
    case HotKeyAction::HangUp: commands.send(HangUp{}); break;
    case HotKeyAction::ShowWindow: requests.show.store(true); break;
  }
}

}  // namespace

std::vector<platform::HotKeySpec> hot_key_specs() {
  std::vector<platform::HotKeySpec> keys;
  for (const auto& entry : kHotKeys) keys.push_back(entry.key);
  return keys;
}

void tray_thread(platform::DesktopShell& desktop, rt::QueueSender<engine::CallCommand> commands,
                 TrayRequests& requests) {
  // What comes back are the ids that could not be registered; they are logged and the thread
  // carries on.
  for (int id : desktop.register_hot_keys(hot_key_specs())) {
    log::logger("atajos").info("el atajo {} lo tiene otro programa", id);
  }
  // The program's own icon, as its windows carry it.
  const ui::host::WindowIcon& icon = ui::host::program_icon();
  desktop.add_tray_icon(std::string(kTrayTip), {.width = icon.width, .height = icon.height, .rgba = icon.rgba});

  while (auto event = desktop.next_event()) {
    std::visit(Overload{
                   [&](const platform::HotKeyPressed& pressed) {
                     // An id outside the table does nothing; id 2, for example, finds ToggleMute.
                     for (const auto& entry : kHotKeys) {
                       if (entry.key.id == pressed.id) run_action(entry.action, commands, requests);
                     }
                   },
                   [&](platform::TrayClick click) {
                     if (click == platform::TrayClick::Left) {
                       requests.show.store(true);
                       // Leaves only this handler; the event loop goes on.
                       return;
                     }
                     // No further event is read until popup_menu returns. A result that matches
                     // neither item changes nothing.
                     const auto chosen = desktop.popup_menu({std::string(kMenuOpen), std::string(kMenuQuit)});
                     if (chosen == kOpen) requests.show.store(true);
                     if (chosen == kQuit) requests.quit.store(true);
                   },
               },
               *event);
  }
  desktop.remove_tray_icon();
}

TrayThread::TrayThread(std::unique_ptr<platform::DesktopShell> desktop, rt::QueueSender<engine::CallCommand> commands,
                       std::shared_ptr<TrayRequests> requests)
    : desktop_(std::move(desktop)) {
  // desktop_ is already set when the thread starts, so the raw pointer is valid. The closure
  // shares ownership of the requests.
  thread_ = std::jthread([desktop = desktop_.get(), commands = std::move(commands), requests = std::move(requests)] {
    platform::audio::set_thread_name(kTrayThreadName);
    tray_thread(*desktop, commands, *requests);
  });
}

TrayThread::~TrayThread() {
  // Must come before the join: the thread leaves its loop only when next_event yields nothing, and
  // it takes no stop token from the jthread.
  desktop_->stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<TrayThread> spawn_hotkey_thread(rt::QueueSender<engine::CallCommand> commands,
                                                std::shared_ptr<TrayRequests> requests,
                                                std::shared_ptr<platform::EmbeddedWindows> embedded) {
  auto desktop = platform::x11_desktop_shell(std::nullopt, std::move(embedded));
  if (!desktop) return nullptr;
  // Starting a std::jthread throws system_error when the system refuses a thread; the caller then
  // gets null, as it does without a desktop.
  try {
    return std::make_unique<TrayThread>(std::move(desktop), std::move(commands), std::move(requests));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace vokari::shell
