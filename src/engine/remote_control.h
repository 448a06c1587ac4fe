#pragma once
// Remote control of the user's shared screen as every feature ends it: withdrawing grants,
// letting go of what the people still held, and replaying admitted input through the
// engine's injector on a thread of its own. Its state is its record (control_records.h);
// what it reaches beyond that are its links.

#include <memory>
#include <optional>
#include <vector>

#include "platform/input/input_worker.h"
#include "src/engine/call_state.h"
#include "src/engine/control_records.h"
#include "src/engine/feature_links.h"
#include "src/engine/share_area.h"
#include "src/proto/payload.h"

namespace vokari::engine {

// What remote control reaches beyond its record.
struct RemoteControlLinks {
  // Replays input on this desktop; without one nothing is injected.
  const std::shared_ptr<platform::InputInjector>& injector;
  // Where the shared picture lies on this desktop.
  SharedShareArea& share_area;
  // The window's record: the current share, and the grants shown in the rows.
  SharedCall& shared;
  PeerSender& peers;
};

// What injected input may reach while `share` runs: the whole area of a screen, or the
// shared window alone (the window with its id that the chosen process made).
platform::InputScope input_scope_of(const ShareChoice& share);

// Hands one admitted input to the injector's thread (made on first use); dropped without
// an injector.
void inject_remote_input(RemoteControlRecord& record, const RemoteControlLinks& links, const proto::RemoteInput& input,
                         const ShareArea& area, const platform::InputScope& scope);

// Injects the release of every input a person still held, on the current share area.
void stop_remote_input(RemoteControlRecord& record, const RemoteControlLinks& links,
                       const std::vector<proto::RemoteInput>& released);
// Waits until every input handed to the injector's thread has been replayed.
void flush_remote_input(RemoteControlRecord& record);

// Withdraws one person's remote control (everyone's without a person) and releases what
// they still held. Nobody is told; the callers send the grants they need.
void withdraw_remote_control(RemoteControlRecord& record, const RemoteControlLinks& links,
                             const std::optional<PersonKey>& person);

// Withdraws every remote-control grant, lets go of what the people held, tells everyone
// (a grant of four zero bytes) and clears the grants shown in the rows.
void end_remote_control(RemoteControlRecord& record, const RemoteControlLinks& links);

}  // namespace vokari::engine
