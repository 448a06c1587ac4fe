#include "src/engine/remote_control.h"

#include "src/engine/peer_messages.h"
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

// The thread that replays input through the engine's injector; none without one.
platform::InputWorker* input_worker(CallEngine& engine) {
  if (!engine.input_injector) return nullptr;
  if (!engine.input_worker || engine.input_worker->injector() != engine.input_injector) {
    engine.input_worker = std::make_unique<platform::InputWorker>(engine.input_injector);
  }
  return engine.input_worker.get();
}

}  // namespace

platform::InputScope input_scope_of(const ShareChoice& share) {
  platform::InputScope scope;
  if (share.is_window) scope.window = share.id;
  return scope;
}

void inject_remote_input(CallEngine& engine, const proto::RemoteInput& input, const ShareArea& area,
                         const platform::InputScope& scope) {
  if (platform::InputWorker* worker = input_worker(engine)) worker->inject(platform_input(input), area, scope);
}

void stop_remote_input(CallEngine& engine, const std::vector<proto::RemoteInput>& released) {
  platform::InputWorker* worker = input_worker(engine);
  if (worker == nullptr) return;
  const ShareArea area = engine.shared_monitor->get();
  const std::optional<ShareChoice> share = engine.shared->lock()->current_share;
  const platform::InputScope scope = share ? input_scope_of(*share) : platform::InputScope{};
  for (const proto::RemoteInput& input : released) inject_remote_input(engine, input, area, scope);
  // What the gate did not remember (or what the system still holds) goes up too.
  worker->release_all();
}

void flush_remote_input(CallEngine& engine) {
  if (engine.input_worker) engine.input_worker->flush();
}

void withdraw_remote_control(CallEngine& engine, const std::optional<PersonKey>& person) {
  std::vector<proto::RemoteInput> released =
      person ? proto::revoke_remote_control(engine.remote_control, *person)
             : proto::revoke_all_remote_control(engine.remote_control, proto::granted_peers(engine.remote_control));
  stop_remote_input(engine, released);
}

void end_remote_control(CallEngine& engine) {
  withdraw_remote_control(engine, std::nullopt);
  send_peer_message(engine, std::nullopt, proto::Grant{});
  auto state = engine.shared->lock();
  for (auto& row : state->participants) row.granted_by_me = {};
}

}  // namespace vokari::engine
