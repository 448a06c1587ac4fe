/*
 * Turns admitted remote input into platform events and replays them on a worker thread held in the
 * record. Withdrawing starts at the gate, which returns the inputs still held as releases;
 * stop_remote_input queues those through the same path as ordinary input and then asks the worker
 * to release the rest. end_remote_control builds on this for everyone and also sends the empty
 * grant and clears the rows.
 */
#include "src/engine/remote_control.h"

#include <algorithm>

#include "utils/overload.h"

namespace vokari::engine {

namespace {

// The injector's form of an input from the wire.
platform::InputEvent platform_input(const proto::RemoteInput& input) {
  return std::visit(Overload{
                        [](const proto::MouseMove& m) -> platform::InputEvent {
                          return platform::PointerMove{m.x, m.y};
                        },
                        [](const proto::MouseButton& b) -> platform::InputEvent {
                          using platform::PointerButton;
                          // A kind other than Left or Right is replayed as Middle.
                          const PointerButton button = b.button == proto::MouseButtonKind::Left ? PointerButton::Left
                                                       : b.button == proto::MouseButtonKind::Right
                                                           ? PointerButton::Right
                                                           : PointerButton::Middle;
                          return platform::ButtonEvent{button, b.pressed};
                        },
                        [](const proto::Wheel& w) -> platform::InputEvent {
                          return platform::WheelTurn{w.dx, w.dy};
                        },
                        [](const proto::Key& k) -> platform::InputEvent {
                          return platform::KeyEvent{k.scan_code, k.extended, k.pressed};
                        },
                    },
                    input);
}

// The thread that replays input through the injector; none without one.
platform::InputWorker* input_worker(RemoteControlRecord& record, const RemoteControlLinks& links) {
  if (!links.injector) return nullptr;
  // A worker belongs to one injector: when the links carry another, the old worker is replaced
  // instead of feeding the previous injector.
  if (!record.worker || record.worker->injector() != links.injector) {
    record.worker = std::make_unique<platform::InputWorker>(links.injector);
  }
  return record.worker.get();
}

}  // namespace

platform::InputScope input_scope_of(const ShareChoice& share) {
  platform::InputScope scope;
  // For a screen, window and pid keep their defaults, which leaves the scope unrestricted within
  // the share area.
  if (share.is_window) {
    scope.window = share.id;
    scope.pid = share.pid;
  }
  return scope;
}

void inject_remote_input(RemoteControlRecord& record, const RemoteControlLinks& links, const proto::RemoteInput& input,
                         const ShareArea& area, const platform::InputScope& scope) {
  if (platform::InputWorker* worker = input_worker(record, links)) worker->inject(platform_input(input), area, scope);
}

void stop_remote_input(RemoteControlRecord& record, const RemoteControlLinks& links,
                       const std::vector<proto::RemoteInput>& released) {
  // The worker is fetched even when `released` is empty, since release_all below must run
  // regardless.
  platform::InputWorker* worker = input_worker(record, links);
  if (worker == nullptr) return;
  const ShareArea area = links.share_area.get();
  const std::optional<ShareChoice> share = links.shared.read()->current_share;
  // With no current share the releases still go out, under a default scope.
  const platform::InputScope scope = share ? input_scope_of(*share) : platform::InputScope{};
  for (const proto::RemoteInput& input : released) inject_remote_input(record, links, input, area, scope);
  // What the gate did not remember (or what the system still holds) goes up too.
  worker->release_all();
}

void flush_remote_input(RemoteControlRecord& record) {
  // Without a worker nothing was ever queued, so there is nothing to wait for.
  if (record.worker) record.worker->flush();
}

void withdraw_remote_control(RemoteControlRecord& record, const RemoteControlLinks& links,
                             const std::optional<PersonKey>& person) {
  // The gate is changed before anything is injected, so the grant is already gone when the
  // releases are replayed.
  std::vector<proto::RemoteInput> released =
      person ? proto::revoke_remote_control(record.gate, *person)
             : proto::revoke_all_remote_control(record.gate, proto::granted_peers(record.gate));
  stop_remote_input(record, links, released);
}

void end_remote_control(RemoteControlRecord& record, const RemoteControlLinks& links) {
  // Held input is let go before the others hear of the withdrawal and before the shared state is
  // locked; stop_remote_input reads that state itself.
  withdraw_remote_control(record, links, std::nullopt);
  links.peers.send(std::nullopt, proto::Grant{}, 0);
  auto state = links.shared.lock();
  const auto& rows = state.seen().participants;
  const auto nothing_granted = [](const ParticipantRow& r) {
    return std::all_of(r.granted_by_me.begin(), r.granted_by_me.end(), [](std::uint8_t f) { return f == 0; });
  };
  // Checked through seen() first, so that write access is taken only when some row has a nonzero
  // flag to clear.
  if (std::all_of(rows.begin(), rows.end(), nothing_granted)) return;
  for (auto& row : state->participants) row.granted_by_me = {};
}

}  // namespace vokari::engine
