#pragma once
// The shared call record: one `SharedCallState` behind one mutex, shared between the
// engine and a few worker threads. The engine is its main writer. Every change is
// published as an immutable `CallView` (one per engine step that changed the record; at
// once for a change made outside a step), which is what the window draws from: it takes
// the latest view once per frame without locking the record. The window also takes the
// engine's `UiEvent` list out of the record as a whole, and, while they show, the strokes
// (which the view leaves out).
//
// Locking rule: the mutex is held only to copy values out, replace a field or append to a
// list; never across a wait of any kind (timers, network or media calls, starting a thread
// or a task). Objects reachable from the record that have their own lock (a row's frame
// slot) are locked only after the record's lock is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "src/apps/audio_apps.h"
#include "src/engine/call_command.h"
#include "src/engine/chunked_list.h"
#include "src/mixer/mixer.h"
#include "src/picker/share_source.h"
#include "src/ruido/noise.h"
#include "src/wasapi/endpoints.h"
#include "utils/async/clock.h"

namespace vokari::engine {

using apps::AudioApp;
using mixer::SourceStats;
using picker::PickerPreview;
using picker::PreviewKey;
using picker::ShareSource;
using ruido::NoiseProfileState;
using ruido::NoiseProfileStatus;
using wasapi::AudioDevice;

// The latest frame of a person's screen video, behind its own mutex; the media-room
// session defines it.
struct ScreenFrameSlot;

enum class CallPhase : std::uint8_t {
  Idle = 0,              // the home screen
  Connecting = 1,        // "Conectando"
  WaitingAdmission = 2,  // "Esperando que te admitan"
  InCall = 3,            // the call screen
  Rejected = 4,          // "No te admitieron."
  Failed = 5,            // the failure text
};

// The most people the knock list holds; later knocks are dropped until one is taken.
inline constexpr std::size_t kMaxKnocking = 16;

struct KnockEntry {
  PersonKey key{};
  std::uint32_t peer = 0;  // the signalling server's number of the person's connection
  std::string name;        // cleaned
  bool operator==(const KnockEntry&) const = default;
};

// How far one of the user's own chat lines got: handed to the media room, kept until a
// media room is up (right after admission, or while the media server is away), or not
// sent (the room refused it, or it could not be kept).
enum class ChatDelivery : std::uint8_t { Sent = 0, Waiting = 1, NotSent = 2 };

struct ChatEntry {
  std::string author;
  std::string text;  // at most 2000 characters
  bool mine = false;
  // Own lines only: their delivery, and the engine's serial of the line (never 0).
  ChatDelivery delivery = ChatDelivery::Sent;
  std::uint64_t serial = 0;
  bool operator==(const ChatEntry&) const = default;
};

// The chat's lines in shared chunks: a view copies the chunks' pointers, never the lines,
// and a line added after a publish copies at most the lines of the last chunk.
inline constexpr std::size_t kChatChunkLines = 16;
using ChatLines = ChunkedList<ChatEntry, kChatChunkLines>;

struct PendingFileOffer {
  std::string sender_name;
  std::string file_name;  // safe to create in one folder
  PersonKey sender{};
  std::uint64_t size = 0;
  std::uint32_t transfer_id = 0;
  bool operator==(const PendingFileOffer&) const = default;
};

// The state texts of a transfer while it is open.
inline constexpr std::string_view kTransferWaiting = "Esperando respuesta";
inline constexpr std::string_view kTransferSending = "Enviando";
inline constexpr std::string_view kTransferReceiving = "Recibiendo";

// One file being sent or received, with the peer and transfer id it travels under. A
// peer may use an id again (a sender that restarted counts from 1), so a row is known by
// its serial: the engine's own number for it, never given twice, kept by the transfer
// that writes the row.
struct TransferEntry {
  std::string file_name;
  std::string state;
  PersonKey peer{};
  std::uint32_t transfer_id = 0;
  bool outgoing = false;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t serial = 0;
  bool operator==(const TransferEntry&) const = default;
};

// The playback figures of a person's shared sound.
struct SharedAudioFigures {
  SourceStats source;
  float jitter_delay_ms = 0;    // average jitter-buffer delay over the last pass
  float concealed_percent = 0;  // concealed share over the last pass
  bool operator==(const SharedAudioFigures&) const = default;
};

// The pointer over a person's shared screen.
struct RemoteCursor {
  std::optional<rt::MonoTime> pressed_at;  // set when a press follows no press, kept otherwise
  float x = 0;                             // 0 .. 1 across the shared picture
  float y = 0;
  bool visible = false;
  bool pressed = false;
};

// One other person of the call (never this user).
struct ParticipantRow {
  std::optional<SharedAudioFigures> shared_audio_figures;
  std::string name;
  std::string codec;
  std::optional<RemoteCursor> cursor;
  std::shared_ptr<std::atomic<std::uint32_t>> frame_counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  PersonKey key{};
  std::uint32_t video_width = 0;
  std::uint32_t video_height = 0;
  std::int64_t packets_lost = 0;
  std::shared_ptr<ScreenFrameSlot> frame_slot;
  std::uint64_t voice_source = 0;
  std::uint64_t shared_source = 0;
  std::array<std::uint8_t, 4> granted_by_me{};
  std::array<std::uint8_t, 4> granted_to_me{};
  float delay_ms = 0;
  float download_kbps = 0;
  float received_fps = 0;
  float voice_volume = 1.0f;
  float shared_volume = 1.0f;
  bool in_media_room = false;
  bool shares_screen = false;
  bool sends_shared_audio = false;
  bool selected = false;
  bool asks_control = false;
  // This user asked the person for control and has no answer yet (a grant of any kind
  // from the person answers; the person's screen share ending withdraws the request).
  bool control_asked = false;
};

// What the window should announce; the order of the kinds is fixed.
namespace ui_event {
struct Joined {
  std::string name;
};  // 0
struct Left {
  std::string name;
};  // 1
struct Message {
  std::string title;
  std::string text;
};  // 2
struct ControlRequest {
  std::string name;
  PersonKey person{};
};                       // 3
struct SpeakRequest {};  // 4
struct HostMessage {
  std::string text;
};  // 5
struct Knock {
  std::string name;
  PersonKey person{};
};  // 6: someone new in the knock list
}  // namespace ui_event
using UiEvent = std::variant<ui_event::Joined, ui_event::Left, ui_event::Message, ui_event::ControlRequest,
                             ui_event::SpeakRequest, ui_event::HostMessage, ui_event::Knock>;

// One batch-extended ink stroke over a shared screen.
struct AnnotationStroke {
  std::vector<std::uint32_t> points;  // x low 16 bits, y high 16 bits; at most 4000
  PersonKey drawer{};
  std::uint32_t number = 0;  // unique per drawer
  std::uint8_t colour = 0;   // palette index, drawn as value mod 6
};

// The strokes over one screen, each in a chunk of its own: a view copies the strokes'
// pointers, never their points, and a batch added after a publish copies at most the one
// stroke it extends.
using InkStrokes = ChunkedList<AnnotationStroke, 1>;

// Where each stroke over one screen is, by drawer and number, so that a batch finds the
// stroke it extends without a walk of the list: the stroke's serial (counted over the
// screen's strokes ever added) against the serial of the list's first stroke.
struct InkIndex {
  std::map<std::pair<PersonKey, std::uint32_t>, std::uint64_t> serials;
  std::uint64_t first = 0;
};

struct SharedCallState {
  std::optional<std::uint64_t> sharing_target;
  std::string failure_text;
  std::string invite_link;
  std::string own_name;  // kept
  std::vector<KnockEntry> knocking;
  std::vector<ParticipantRow> participants;
  std::string share_status;
  std::string encoder_name;
  std::string limitation;
  std::shared_ptr<const PickerPreview> self_preview;
  std::uint32_t share_width = 0;
  std::uint32_t share_height = 0;
  float capture_fps = 0;
  float send_mbps = 0;
  float send_fps = 0;
  std::vector<ShareSource> share_sources;
  std::vector<AudioApp> audio_apps;
  ChatLines chat;
  std::uint64_t chat_dropped = 0;  // the oldest lines taken off `chat`, in all
  std::string notice;
  std::vector<PendingFileOffer> file_offers;
  std::vector<TransferEntry> transfers;
  std::vector<AudioDevice> input_devices;   // kept
  std::vector<AudioDevice> output_devices;  // kept
  std::string default_input_name;           // kept
  std::string default_output_name;          // kept
  std::vector<UiEvent> ui_events;
  std::optional<ShareChoice> current_share;
  std::optional<std::string> chosen_input;   // kept
  std::optional<std::string> chosen_output;  // kept
  SharedAudioMode shared_audio_mode = SharedAudioMode::None;
  std::uint32_t shared_audio_pid = 0;
  std::map<PreviewKey, std::shared_ptr<const PickerPreview>> previews;
  std::map<PersonKey, InkStrokes> annotations;
  // The engine's index of `annotations`, kept by the functions that change them; a view
  // leaves it out.
  std::map<PersonKey, InkIndex> ink_index;
  PersonKey own_key{};                 // kept
  NoiseProfileStatus noise_profile{};  // kept; state None at first
  ShareQuality share_quality = 0;      // kept
  bool is_host = false;
  bool mic_open = true;  // kept
  bool picker_windows_tab = false;
  bool shared_audio_silent = false;
  bool noise_reduction = true;  // kept
  bool measuring = false;
  bool voice_leveling = false;  // kept
  bool push_to_talk = false;    // kept
  bool speak_requested = false;
  bool reconnecting = false;
  CallPhase phase = CallPhase::Idle;

  // The initial record of a user with key `own_key`.
  static SharedCallState initial(const PersonKey& own_key);
};

// The record after a hang-up: initial values everywhere but in the kept fields, which
// keep their values from `before`.
SharedCallState after_hang_up(SharedCallState before);

// Appends a knock unless the list is full; false when it was dropped.
bool add_knock(SharedCallState& state, KnockEntry knock);

// Announcements not yet taken by a window: beyond this many the oldest go, so an engine
// nobody draws for (headless) does not grow with every chat line.
inline constexpr std::size_t kMaxUiEvents = 256;
// Appends an announcement, dropping the oldest when `kMaxUiEvents` wait already.
void add_ui_event(SharedCallState& state, UiEvent event);

// `bytes_done` of `set_transfer_state`: a count, or everything.
struct AllBytes {};
using TransferProgress = std::variant<std::uint64_t, AllBytes>;

// Finds the row with that serial, sets its bytes done and replaces its state text by
// `state`, or by "Enviando" / "Recibiendo" (by the row's direction) when none is given.
// An unknown row changes nothing; returns whether one was found.
bool set_transfer_state(SharedCallState& state, std::uint64_t serial, TransferProgress bytes_done,
                        std::optional<std::string> text = std::nullopt);

// The record as the engine last published it; never changed once published (a newer one
// replaces it, and whoever holds this one keeps it as it was). The chat's lines are in it as
// the record's shared chunks (`ChatLines`), and so are the strokes (`InkStrokes`); the
// announcements and the strokes' index are left out: `call.ui_events` and
// `call.ink_index` are empty. While the call reconnects, the people's delays are 0: the
// last ones measured are stale (the record keeps them for when the call is back).
struct CallView {
  std::uint64_t version = 0;      // 1 for the first view, one more for each one after it
  std::uint64_t chat_length = 0;  // chat lines ever added, the dropped ones included
  SharedCallState call;
};

// The record and its mutex, shared by reference counting.
class SharedCall {
 public:
  explicit SharedCall(SharedCallState initial);
  SharedCall(const SharedCall&) = delete;
  SharedCall& operator=(const SharedCall&) = delete;

  // Access to the record for the guard's lifetime, to change it: the change is published
  // when the guard goes, or, on a thread inside a `Step`, when the step ends. Every use of
  // `->` or `*` counts as a change; a guard used only through `seen()` publishes nothing,
  // so a site that looks first and returns without changing anything costs no view.
  class Guard {
   public:
    explicit Guard(SharedCall& owner) : owner_(&owner), lock_(owner.mutex_) {}
    ~Guard() {
      if (wrote_) owner_->changed_locked();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    SharedCallState* operator->() const {
      wrote_ = true;
      return &owner_->state_;
    }
    SharedCallState& operator*() const {
      wrote_ = true;
      return owner_->state_;
    }
    // The record as it is, to look at under the same lock: not a change.
    const SharedCallState& seen() const { return owner_->state_; }

   private:
    SharedCall* owner_;
    std::unique_lock<std::mutex> lock_;
    mutable bool wrote_ = false;
  };
  Guard lock() { return Guard(*this); }

  // Access to read the record for the guard's lifetime; publishes nothing.
  class ReadGuard {
   public:
    explicit ReadGuard(const SharedCall& owner) : lock_(owner.mutex_), state_(&owner.state_) {}
    const SharedCallState* operator->() const { return state_; }
    const SharedCallState& operator*() const { return *state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    const SharedCallState* state_;
  };
  ReadGuard read() const { return ReadGuard(*this); }

  // One engine step: what the constructing thread changes until the step ends is published
  // once, at its end (nothing when nothing changed). Other threads publish as usual.
  class Step {
   public:
    explicit Step(SharedCall& owner);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    SharedCall& owner_;
  };

  // The latest published view: a short lock to copy the pointer, nothing copied.
  std::shared_ptr<const CallView> view() const;

  // Swaps the announcement list for an empty one, so that each event is handled once.
  std::vector<UiEvent> take_ui_events();

 private:
  // Called with the record's lock held after a change.
  void changed_locked();
  // Builds the next view from the record (its lock held) and puts it in place.
  void publish_locked();

  mutable std::mutex mutex_;
  SharedCallState state_;
  std::thread::id step_thread_;  // the thread of the open step
  int steps_ = 0;                // open steps, nested
  bool pending_ = false;         // a change inside the open step, not published yet
  std::uint64_t version_ = 0;
  mutable std::mutex view_mutex_;  // taken after `mutex_`, never before it
  std::shared_ptr<const CallView> view_;
};

using SharedCallHandle = std::shared_ptr<SharedCall>;

inline SharedCall::Guard lock_shared_state(SharedCall& shared) { return shared.lock(); }

// A person's key as a media-room identity: 64 lowercase hexadecimal characters.
std::string identity_of(const PersonKey& key);

// A media-room identity (64 hexadecimal characters) as a person's key; nothing otherwise.
std::optional<PersonKey> key_from_identity(std::string_view identity);

}  // namespace vokari::engine
