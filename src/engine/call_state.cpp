/*
 * Keeps the shared call record and turns changes of it into immutable snapshots. A write through a
 * guard ends in `changed_locked`, which publishes at once or, on the thread of an open step, only
 * marks the change for the end of the outermost step. Publishing runs under the record's mutex and
 * takes the view's mutex inside it, while `view` takes only the latter. The free functions take no
 * lock: those that edit a record rely on the caller to hold it.
 */
#include "src/engine/call_state.h"

#include <algorithm>
#include <utility>

namespace vokari::engine {

SharedCallState SharedCallState::initial(const PersonKey& own_key) {
  SharedCallState state;
  state.own_key = own_key;
  return state;
}

// Starts from a fresh record and moves the kept fields over, so a field not named here goes back
// to its initial value.
SharedCallState after_hang_up(SharedCallState before) {
  SharedCallState fresh = SharedCallState::initial(before.own_key);
  fresh.own_name = std::move(before.own_name);
  fresh.input_devices = std::move(before.input_devices);
  fresh.output_devices = std::move(before.output_devices);
  fresh.default_input_name = std::move(before.default_input_name);
  fresh.default_output_name = std::move(before.default_output_name);
  fresh.chosen_input = std::move(before.chosen_input);
  fresh.chosen_output = std::move(before.chosen_output);
  fresh.noise_profile = before.noise_profile;
  fresh.share_quality = before.share_quality;
  fresh.mic_open = before.mic_open;
  fresh.noise_reduction = before.noise_reduction;
  fresh.voice_leveling = before.voice_leveling;
  fresh.push_to_talk = before.push_to_talk;
  return fresh;
}

bool add_knock(SharedCallState& state, KnockEntry knock) {
  if (state.knocking.size() >= kMaxKnocking) return false;
  state.knocking.push_back(std::move(knock));
  return true;
}

bool set_transfer_state(SharedCallState& state, std::uint64_t serial, TransferProgress bytes_done,
                        std::optional<std::string> text) {
  auto it = std::find_if(state.transfers.begin(), state.transfers.end(),
                         [&](const TransferEntry& t) { return t.serial == serial; });
  if (it == state.transfers.end()) return false;
  it->bytes_done = std::holds_alternative<AllBytes>(bytes_done) ? it->bytes_total : std::get<std::uint64_t>(bytes_done);
  it->state = text ? std::move(*text) : std::string(it->outgoing ? kTransferSending : kTransferReceiving);
  return true;
}

void add_ui_event(SharedCallState& state, UiEvent event) {
  // Makes room for one more: with 256 waiting, 256 - 256 + 1 = 1 goes, and the append brings the
  // list back to 256.
  if (state.ui_events.size() >= kMaxUiEvents)
    state.ui_events.erase(
        state.ui_events.begin(),
        state.ui_events.begin() + static_cast<std::ptrdiff_t>(state.ui_events.size() - kMaxUiEvents + 1));
  state.ui_events.push_back(std::move(event));
}

// Publishing here gives `view` a snapshot, version 1, before the first change.
SharedCall::SharedCall(SharedCallState initial) : state_(std::move(initial)) {
  std::lock_guard lock(mutex_);
  publish_locked();
}

SharedCall::Step::Step(SharedCall& owner) : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  // Only the step that finds the count at 0 sets the thread; nested steps just raise the count.
  if (owner_.steps_++ == 0) owner_.step_thread_ = std::this_thread::get_id();
}

SharedCall::Step::~Step() {
  std::lock_guard lock(owner_.mutex_);
  if (--owner_.steps_ > 0) return;
  owner_.step_thread_ = {};
  if (std::exchange(owner_.pending_, false)) owner_.publish_locked();
}

void SharedCall::changed_locked() {
  // A change from another thread publishes at once, and that view also carries what the open step
  // has changed so far.
  if (steps_ > 0 && step_thread_ == std::this_thread::get_id()) {
    pending_ = true;
    return;
  }
  publish_locked();
}

void SharedCall::publish_locked() {
  auto view = std::make_shared<CallView>();
  view->version = ++version_;
  // With 100 lines dropped and 50 still held this is 150, so the figure does not fall when old
  // lines go.
  view->chat_length = state_.chat_dropped + state_.chat.size();
  // What the view leaves out is moved aside for the copy, not copied, and put back.
  struct Aside {
    SharedCallState& state;
    std::vector<UiEvent> ui_events = std::move(state.ui_events);
    std::map<PersonKey, InkIndex> ink_index = std::move(state.ink_index);
    ~Aside() {
      state.ui_events = std::move(ui_events);
      state.ink_index = std::move(ink_index);
    }
  };
  {
    // The inner block ends the guard right after the copy, and its destructor puts both members
    // back even if the copy throws.
    Aside aside{state_};
    view->call = state_;
  }
  view->call.ui_events.clear();
  if (view->call.reconnecting) {
    for (auto& row : view->call.participants) row.delay_ms = 0;
  }
  // The view is complete before this lock is taken, so a reader does not wait for the copying.
  std::lock_guard lock(view_mutex_);
  view_ = std::move(view);
}

std::shared_ptr<const CallView> SharedCall::view() const {
  std::lock_guard lock(view_mutex_);
  return view_;
}

std::vector<UiEvent> SharedCall::take_ui_events() {
  std::vector<UiEvent> taken;
  std::lock_guard lock(mutex_);
  // Nothing is published, since views carry no announcements.
  taken.swap(state_.ui_events);
  return taken;
}

std::string identity_of(const PersonKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<PersonKey> key_from_identity(std::string_view identity) {
  // The loop below reads two characters per key byte and relies on this length check.
  if (identity.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PersonKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = nibble(identity[2 * i]);
    const int lo = nibble(identity[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The characters 'a' and '7' give 10 << 4 | 7 = 167.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace vokari::engine
