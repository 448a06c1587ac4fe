// The call records: the fixed order of the kinds, what a hang-up keeps, the knock limit,
// transfer updates and taking the announcements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "src/engine/call_state.h"

namespace vokari::engine {
namespace {

// Builds the variant from a default-made Kind and reads which alternative it took. Kind must
// therefore be default-constructible and appear in the variant exactly once, or the call does not
// compile.
template <class Variant, class Kind>
std::size_t index_of() {
  return Variant(Kind{}).index();
}

// Each list names the kinds in their fixed order, so a kind's place in the list is the number it
// must have. Inserting, removing or swapping a kind in the middle of a variant moves the ones
// after it and fails here.
TEST(CallRecords, KindsKeepTheirNumbers) {
  using namespace command;
  using C = CallCommand;
  // HangUp, for example, is the tenth entry and must have index 9. Reserved25 holds place 25:
  // without it SendFile would slide from 26 to 25, and each later kind would move down with it.
  const std::vector<std::size_t> commands = {index_of<C, ToggleMute>(),
                                             index_of<C, StopShare>(),
                                             index_of<C, SetMicPreview>(),
                                             index_of<C, SetEchoCancel>(),
                                             index_of<C, StartNoiseMeasure>(),
                                             index_of<C, SetVoiceLeveling>(),
                                             index_of<C, SetPushToTalk>(),
                                             index_of<C, OpenRoom>(),
                                             index_of<C, JoinLink>(),
                                             index_of<C, HangUp>(),
                                             index_of<C, AdmitPerson>(),
                                             index_of<C, RejectPerson>(),
                                             index_of<C, SetMicOpen>(),
                                             index_of<C, SetShareAudio>(),
                                             index_of<C, StartShare>(),
                                             index_of<C, RefreshAudioSettings>(),
                                             index_of<C, SetPickerOpen>(),
                                             index_of<C, SelectRemoteScreen>(),
                                             index_of<C, RequestControl>(),
                                             index_of<C, GrantControl>(),
                                             index_of<C, CutRemoteControl>(),
                                             index_of<C, SendRemoteInput>(),
                                             index_of<C, SendChat>(),
                                             index_of<C, SetVoiceVolume>(),
                                             index_of<C, SetSharedVolume>(),
                                             index_of<C, Reserved25>(),
                                             index_of<C, SendFile>(),
                                             index_of<C, AnswerFileOffer>(),
                                             index_of<C, SetInputDevice>(),
                                             index_of<C, SetOutputDevice>(),
                                             index_of<C, SetNoiseReduction>(),
                                             index_of<C, SetShareQuality>(),
                                             index_of<C, command::AnnotationStroke>(),
                                             index_of<C, ClearAnnotations>(),
                                             index_of<C, HostRequest>(),
                                             index_of<C, AnswerSpeakRequest>(),
                                             index_of<C, SetHardwareEncoding>(),
                                             index_of<C, ShowNotice>(),
                                             index_of<C, SetPickerTab>()};
  // The loop below checks only the kinds listed above, so a kind appended at the end of the
  // variant would pass it. The size check catches that; a new kind needs both its entry in the
  // list and a new count here.
  ASSERT_EQ(std::variant_size_v<CallCommand>, 39u);
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i], i);

  using E = CallEvent;
  const std::vector<std::size_t> events = {index_of<E, Server>(),          index_of<E, SignalClosed>(),
                                           index_of<E, ReconnectSignal>(), index_of<E, MediaRoomConnected>(),
                                           index_of<E, MediaRoomFailed>(), index_of<E, MediaRoomEvent>(),
                                           index_of<E, PublishDone>(),     index_of<E, PublishFailed>(),
                                           index_of<E, ShareFailed>(),     index_of<E, EncoderFailed>(),
                                           index_of<E, CursorMoved>(),     index_of<E, FileProgress>(),
                                           index_of<E, FileSendDone>(),    index_of<E, Tick>(),
                                           index_of<E, ChatLineRefused>(), index_of<E, DataSendEnded>(),
                                           index_of<E, FileReceived>()};
  ASSERT_EQ(std::variant_size_v<CallEvent>, 17u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], i);

  using U = UiEvent;
  const std::vector<std::size_t> ui = {index_of<U, ui_event::Joined>(),       index_of<U, ui_event::Left>(),
                                       index_of<U, ui_event::Message>(),      index_of<U, ui_event::ControlRequest>(),
                                       index_of<U, ui_event::SpeakRequest>(), index_of<U, ui_event::HostMessage>(),
                                       index_of<U, ui_event::Knock>()};
  ASSERT_EQ(std::variant_size_v<UiEvent>, 7u);
  for (std::size_t i = 0; i < ui.size(); ++i) EXPECT_EQ(ui[i], i);

  // An enum has no size to ask for, so a phase added after Failed goes unnoticed here until it is
  // added to this list.
  const std::vector<CallPhase> phases = {CallPhase::Idle,   CallPhase::Connecting, CallPhase::WaitingAdmission,
                                         CallPhase::InCall, CallPhase::Rejected,   CallPhase::Failed};
  for (std::size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(phases[i]), i);
  // None is -1, so a mode that is merely zeroed does not mean None; it has to be set explicitly.
  EXPECT_EQ(static_cast<std::int32_t>(SharedAudioMode::None), -1);
  EXPECT_EQ(static_cast<std::int32_t>(SharedAudioMode::OneProgram), 2);
}

// Fills the whole key with one byte, so two keys from here are equal exactly when their bytes are,
// and a test can name a person by a small number.
PersonKey key_of(std::uint8_t b) {
  PersonKey k{};
  k.fill(b);
  return k;
}

// A record in the middle of a call with every field away from its initial value.
SharedCallState busy_record() {
  // A field added to the record also needs a line here with a value other than its initial one.
  // Otherwise the hang-up test compares equal values and passes whatever after_hang_up does with
  // the field.
  SharedCallState s = SharedCallState::initial(key_of(7));
  s.sharing_target = 42;
  s.failure_text = "fallo";
  s.invite_link = "https://example.invalid/#abc";
  s.own_name = "Ana";
  s.knocking.push_back({key_of(1), 3, "Luis"});
  ParticipantRow row;
  row.name = "Eva";
  row.key = key_of(2);
  s.participants.push_back(row);
  s.share_status = "La ventana se cerró";
  s.encoder_name = "x264";
  s.limitation = "Cpu";
  // An empty preview is enough: the hang-up test only asks whether the pointer went back to null.
  s.self_preview = std::make_shared<PickerPreview>();
  s.share_width = 1920;
  s.share_height = 1080;
  s.capture_fps = 30;
  s.send_mbps = 2;
  s.send_fps = 29;
  s.share_sources.push_back({"Pantalla 1", 1, 0, false, false});
  s.audio_apps.push_back({"juego", 77, 0.5f});
  s.chat.push_back({"Eva", "hola", false});
  s.notice = "aviso";
  s.file_offers.push_back({"Eva", "a.txt", key_of(2), 10, 1});
  s.transfers.push_back({"b.txt", "Enviando", key_of(2), 1, true, 0, 10});
  s.input_devices.push_back({"in-1", "Micrófono"});
  s.output_devices.push_back({"out-1", "Altavoces"});
  s.default_input_name = "Micrófono";
  s.default_output_name = "Altavoces";
  s.ui_events.push_back(ui_event::SpeakRequest{});
  s.current_share = ShareChoice{"Pantalla 1", 1, 0, false, false};
  s.chosen_input = "in-1";
  s.chosen_output = "out-1";
  s.shared_audio_mode = SharedAudioMode::OneProgram;
  s.shared_audio_pid = 77;
  s.previews[{false, 1}] = std::make_shared<PickerPreview>();
  s.annotations[key_of(2)].push_back({{1, 2}, key_of(2), 1, 3});
  s.noise_profile = {-60, 18, NoiseProfileState::Valid};
  s.share_quality = 2;
  s.is_host = true;
  // False is the changed value here, because the microphone starts open. The same goes for
  // noise_reduction below; the other switches in this block start off and are set to true.
  s.mic_open = false;
  s.picker_windows_tab = true;
  s.shared_audio_silent = true;
  s.noise_reduction = false;
  s.measuring = true;
  s.voice_leveling = true;
  s.push_to_talk = true;
  s.speak_requested = true;
  s.reconnecting = true;
  s.phase = CallPhase::InCall;
  return s;
}

// Works with two references: a kept field must equal the busy record, a cleared one must equal a
// fresh record made for the same own key. Since the two differ in the fields set by busy_record, a
// field handled the wrong way fails its line.
TEST(CallRecords, HangUpKeepsExactlyTheKeptFields) {
  const SharedCallState before = busy_record();
  const SharedCallState after = after_hang_up(before);
  const SharedCallState initial = SharedCallState::initial(before.own_key);

  // Kept.
  EXPECT_EQ(after.own_name, before.own_name);
  EXPECT_EQ(after.input_devices, before.input_devices);
  EXPECT_EQ(after.output_devices, before.output_devices);
  EXPECT_EQ(after.default_input_name, before.default_input_name);
  EXPECT_EQ(after.default_output_name, before.default_output_name);
  // The chosen devices outlast the call along with the device lists they were chosen from, so the
  // choice still has its entry after a hang-up.
  EXPECT_EQ(after.chosen_input, before.chosen_input);
  EXPECT_EQ(after.chosen_output, before.chosen_output);
  EXPECT_EQ(after.own_key, before.own_key);
  EXPECT_EQ(after.noise_profile, before.noise_profile);
  EXPECT_EQ(after.share_quality, before.share_quality);
  // The busy record has the microphone closed, so this shows that somebody who closed it does not
  // come back with it open after hanging up.
  EXPECT_EQ(after.mic_open, before.mic_open);
  EXPECT_EQ(after.noise_reduction, before.noise_reduction);
  EXPECT_EQ(after.voice_leveling, before.voice_leveling);
  EXPECT_EQ(after.push_to_talk, before.push_to_talk);

  // Everything else is back at its initial value.
  EXPECT_EQ(after.sharing_target, initial.sharing_target);
  EXPECT_EQ(after.failure_text, initial.failure_text);
  // The link belongs to the room that was left, while own_name above belongs to the person and
  // stays.
  EXPECT_EQ(after.invite_link, initial.invite_link);
  EXPECT_TRUE(after.knocking.empty());
  EXPECT_TRUE(after.participants.empty());
  EXPECT_TRUE(after.share_status.empty());
  EXPECT_TRUE(after.encoder_name.empty());
  EXPECT_TRUE(after.limitation.empty());
  EXPECT_EQ(after.self_preview, nullptr);
  EXPECT_EQ(after.share_width, 0u);
  EXPECT_EQ(after.share_height, 0u);
  EXPECT_EQ(after.capture_fps, 0.0f);
  EXPECT_EQ(after.send_mbps, 0.0f);
  EXPECT_EQ(after.send_fps, 0.0f);
  EXPECT_TRUE(after.share_sources.empty());
  EXPECT_TRUE(after.audio_apps.empty());
  EXPECT_TRUE(after.chat.empty());
  EXPECT_TRUE(after.notice.empty());
  EXPECT_TRUE(after.file_offers.empty());
  EXPECT_TRUE(after.transfers.empty());
  // Announcements not yet taken are dropped with the call, so a later take_ui_events on this
  // record does not deliver them.
  EXPECT_TRUE(after.ui_events.empty());
  EXPECT_FALSE(after.current_share.has_value());
  // The mode and the process id are cleared together: 77 goes back to 0 as OneProgram goes back to
  // None.
  EXPECT_EQ(after.shared_audio_mode, SharedAudioMode::None);
  EXPECT_EQ(after.shared_audio_pid, 0u);
  EXPECT_TRUE(after.previews.empty());
  EXPECT_TRUE(after.annotations.empty());
  EXPECT_FALSE(after.is_host);
  EXPECT_FALSE(after.picker_windows_tab);
  EXPECT_FALSE(after.shared_audio_silent);
  EXPECT_FALSE(after.measuring);
  EXPECT_FALSE(after.speak_requested);
  EXPECT_FALSE(after.reconnecting);
  // The phase goes from InCall straight to Idle, with no state in between for a hang-up.
  EXPECT_EQ(after.phase, CallPhase::Idle);
}

TEST(CallRecords, InitialValues) {
  const SharedCallState s = SharedCallState::initial(key_of(9));
  EXPECT_EQ(s.own_key, key_of(9));
  EXPECT_TRUE(s.mic_open);
  EXPECT_TRUE(s.noise_reduction);
  EXPECT_EQ(s.noise_profile.state, NoiseProfileState::None);
  EXPECT_EQ(s.shared_audio_mode, SharedAudioMode::None);
  EXPECT_EQ(s.phase, CallPhase::Idle);
  const ParticipantRow row;
  EXPECT_EQ(row.voice_volume, 1.0f);
  EXPECT_EQ(row.shared_volume, 1.0f);
  // A default-made row already owns a counter that starts at zero. This is an ASSERT because the
  // next line dereferences the pointer.
  ASSERT_NE(row.frame_counter, nullptr);
  EXPECT_EQ(row.frame_counter->load(), 0u);
}

// A full list turns the newcomer away instead of pushing out whoever has waited longest, and
// add_knock reports that by returning false.
TEST(CallRecords, KnockListHoldsSixteen) {
  SharedCallState s;
  for (std::uint8_t i = 0; i < 16; ++i) EXPECT_TRUE(add_knock(s, {key_of(i), i, "p"}));
  EXPECT_FALSE(add_knock(s, {key_of(16), 16, "late"}));
  ASSERT_EQ(s.knocking.size(), 16u);
  // The refused knock left no trace: the last entry is still number 15, the sixteenth to be added.
  EXPECT_EQ(s.knocking.back().key, key_of(15));
  s.knocking.erase(s.knocking.begin());  // one was taken
  // The limit counts those waiting now, not all who ever knocked: with one taken, 15 remain and
  // the next is accepted as the sixteenth.
  EXPECT_TRUE(add_knock(s, {key_of(17), 17, "next"}));
  EXPECT_EQ(s.knocking.back().key, key_of(17));
}

// The serial alone picks the row, since person, id and direction can repeat. The return value
// tells whether a row had that serial; when none has, no row may change.
TEST(CallRecords, TransferStateWritesTheRowOfItsSerialOnly) {
  struct Case {
    const char* what;
    std::uint64_t serial;
    // Either a byte count or AllBytes, which stands for the row's own total, so the caller need
    // not know it.
    TransferProgress done;
    std::optional<std::string> text;
    bool found;
    std::uint64_t want_done;  // of the outgoing row
    std::string want_state;
  };
  // The first case writes 40 bytes without a text, and the row leaves "Esperando respuesta" for
  // "Enviando" by itself. The second gives AllBytes, which becomes 100, the total of that row, and
  // its text replaces the state.
  const std::vector<Case> cases = {
      {"count, no text: sending", 1, std::uint64_t{40}, std::nullopt, true, 40, "Enviando"},
      {"all: bytes total", 1, AllBytes{}, std::string("Enviado"), true, 100, "Enviado"},
      {"the incoming row of the same person and id is another row", 2, std::uint64_t{7}, std::nullopt, true, 0,
       "Esperando respuesta"},
      {"a later row with the same person, id and direction", 4, std::uint64_t{9}, std::nullopt, true, 0,
       "Esperando respuesta"},
      {"unknown serial", 5, std::uint64_t{9}, std::string("x"), false, 0, "Esperando respuesta"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, so the bytes written by one do not show up in the next.
    SharedCallState s;
    // The first two rows share person and id 5 and differ in direction. The last two share person,
    // id 6 and direction, so nothing but serials 3 and 4 separates the finished transfer from the
    // running one.
    s.transfers.push_back({"a.bin", "Esperando respuesta", key_of(1), 5, true, 0, 100, 1});
    s.transfers.push_back({"b.bin", "Recibiendo", key_of(1), 5, false, 0, 50, 2});
    s.transfers.push_back({"c.bin", "Recibido en Descargas/Vokari", key_of(1), 6, false, 30, 30, 3});
    s.transfers.push_back({"d.bin", "Recibiendo", key_of(1), 6, false, 0, 80, 4});
    EXPECT_EQ(set_transfer_state(s, c.serial, c.done, c.text), c.found) << c.what;
    EXPECT_EQ(s.transfers[0].bytes_done, c.want_done) << c.what;
    EXPECT_EQ(s.transfers[0].state, c.want_state) << c.what;
    // An incoming row that gets a count without a text reads "Recibiendo", where the outgoing row
    // of the first case reads "Enviando".
    if (c.serial == 2) {
      EXPECT_EQ(s.transfers[1].bytes_done, 7u);
      EXPECT_EQ(s.transfers[1].state, "Recibiendo");
    }
    // The finished row of a reused id never changes.
    EXPECT_EQ(s.transfers[2].state, "Recibido en Descargas/Vokari") << c.what;
    EXPECT_EQ(s.transfers[2].bytes_done, 30u) << c.what;
    if (c.serial == 4) {
      EXPECT_EQ(s.transfers[3].bytes_done, 9u);
    }
  }
}

// One thread adds while another takes, with no pause between them. An announcement lost between
// two takes, or handed out twice, changes the final count.
TEST(CallRecords, EachAnnouncementIsTakenOnce) {
  SharedCall shared(SharedCallState{});
  constexpr int kEvents = 2000;
  std::vector<UiEvent> seen;
  std::atomic<bool> done{false};
  // Only this thread touches seen until it is joined, so the vector needs no lock of its own.
  std::thread window([&] {
    while (!done.load()) {
      auto taken = shared.take_ui_events();
      seen.insert(seen.end(), taken.begin(), taken.end());
    }
    // Announcements may arrive after the loop's last take and before it sees done. As done is set
    // only after the last one was added, a single further take gets all that remain.
    auto rest = shared.take_ui_events();
    seen.insert(seen.end(), rest.begin(), rest.end());
  });
  // The guard returned by lock() lives until the end of the statement, so each announcement is
  // added under a lock of its own and the taker can get in between.
  for (int i = 0; i < kEvents; ++i) shared.lock()->ui_events.push_back(ui_event::HostMessage{std::to_string(i)});
  done = true;
  window.join();
  // The exact count has to hold before the loop indexes seen; the loop then checks that the order
  // of adding was kept.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(std::get<ui_event::HostMessage>(seen[i]).text, std::to_string(i));
}

// The window draws from published views: each change made outside an engine step is a new
// view, a step's changes are one view at its end (none when it changed nothing), reading
// publishes nothing, and a change another thread makes during a step is published at once.
// The view holds the chat's lines as the record's own chunks; it leaves out what the window
// takes otherwise (the strokes and the announcements) and, while the call reconnects, the
// stale delays.
ParticipantRow row_named(std::string name, PersonKey key = {}, float delay_ms = 0) {
  ParticipantRow row;
  row.name = std::move(name);
  row.key = key;
  row.delay_ms = delay_ms;
  return row;
}

// The version counts the views: 1 at construction, 2 after the first notice, 3 after the other
// thread's change, 4 at the end of the step. Reads and a step without changes leave it alone.
TEST(CallViews, PublishedPerChangeAndOncePerStep) {
  SharedCall shared(SharedCallState::initial(key_of(1)));
  const auto first = shared.view();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->call.own_key, key_of(1));

  // The view is published when the temporary guard goes at the end of this statement, so the next
  // line already sees version 2.
  shared.lock()->notice = "a";
  EXPECT_EQ(shared.view()->version, 2u);
  EXPECT_EQ(shared.view()->call.notice, "a");
  EXPECT_EQ(shared.read()->notice, "a");
  EXPECT_EQ(shared.view()->version, 2u) << "reading publishes nothing";

  {
    SharedCall::Step step(shared);
    shared.lock()->notice = "b";
    {
      // Steps nest. The end of the inner one publishes nothing, which the version check after it
      // confirms; only the outermost step's end does.
      SharedCall::Step nested(shared);
      shared.lock()->is_host = true;
    }
    shared.lock()->participants.push_back(row_named("Ana", key_of(2), 40));
    EXPECT_EQ(shared.view()->version, 2u) << "held back until the step ends";
    // Holding back applies to the thread that opened the step. The join makes sure the other
    // thread's view is out before it is looked at.
    std::thread([&] { shared.lock()->send_fps = 30; }).join();
    EXPECT_EQ(shared.view()->version, 3u) << "another thread's change is published at once";
    EXPECT_EQ(shared.view()->call.send_fps, 30);
    shared.lock()->reconnecting = true;
  }
  const auto stepped = shared.view();
  EXPECT_EQ(stepped->version, 4u) << "the step's changes in one view";
  EXPECT_EQ(stepped->call.notice, "b");
  EXPECT_TRUE(stepped->call.is_host);
  ASSERT_EQ(stepped->call.participants.size(), 1u);
  // The zero is made for the view only. The record keeps 40, so the delay is not lost by
  // reconnecting.
  EXPECT_EQ(stepped->call.participants[0].delay_ms, 0) << "no stale delay while reconnecting";
  EXPECT_EQ(shared.read()->participants[0].delay_ms, 40) << "the record keeps it";

  {
    SharedCall::Step step(shared);
    (void)shared.read()->notice;
  }
  EXPECT_EQ(shared.view()->version, 4u) << "a step that changed nothing publishes nothing";

  {
    // One guard held over the whole block makes these changes a single publish when it goes out of
    // scope.
    auto st = shared.lock();
    st->chat.push_back({.author = "Eva", .text = "hola"});
    // With 7 lines already let go and 1 present, the view's chat_length must be 8: it counts the
    // lines there ever were, not those still held.
    st->chat_dropped = 7;
    st->annotations[key_of(2)].push_back({.points = {1}, .drawer = key_of(2)});
    add_ui_event(*st, ui_event::SpeakRequest{});
  }
  const auto left_out = shared.view();
  ASSERT_EQ(left_out->call.chat.size(), 1u) << "the lines are in the view";
  EXPECT_EQ(left_out->call.chat[0].text, "hola");
  EXPECT_EQ(left_out->chat_length, 8u) << "the lines are counted, dropped ones included";
  // The strokes travel in the view just as the chat lines do, by sharing chunks; the announcements
  // are the part left empty.
  ASSERT_EQ(left_out->call.annotations.size(), 1u) << "the strokes are in the view";
  EXPECT_TRUE(left_out->call.ui_events.empty());
  auto st = shared.read();
  // This compares the chunk pointers, not the texts, so it fails if publishing copies the lines,
  // even when their content is equal.
  EXPECT_EQ(st->chat.chunks(), left_out->call.chat.chunks()) << "shared, not copied";
  EXPECT_EQ(st->annotations.at(key_of(2)).chunks(), left_out->call.annotations.at(key_of(2)).chunks())
      << "shared, not copied";
  // The announcement stays in the record although the view lacks it.
  EXPECT_EQ(st->ui_events.size(), 1u);
}

// A reader holding a view keeps it as it was while newer ones are published: nothing in it
// is shared with the record the writer changes.
TEST(CallViews, AHeldViewStaysValidAndUnchangedAcrossPublishes) {
  SharedCall shared(SharedCallState::initial(key_of(1)));
  {
    auto st = shared.lock();
    st->notice = "inicial";
    st->participants.push_back(row_named("Ana", key_of(2)));
    st->knocking.push_back({.key = key_of(3), .peer = 3, .name = "Beto"});
    for (std::uint64_t serial = 1; serial <= 20; ++serial)
      st->chat.push_back({.author = "Yo", .text = "línea " + std::to_string(serial), .mine = true, .serial = serial});
  }
  const auto held = shared.view();
  const std::uint64_t version = held->version;
  constexpr int kChanges = 500;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The guard is released at the end of each pass, so every pass publishes one view, and the
    // version rises by exactly kChanges.
    for (int i = 0; i < kChanges; ++i) {
      auto st = shared.lock();
      st->notice = std::to_string(i);
      st->participants[0].name = "P" + std::to_string(i);
      st->participants.push_back(row_named("X"));
      st->knocking.clear();
      // The chat changes every way the engine changes it: a line added, one marked, the
      // oldest let go.
      st->chat.push_back({.author = "Ana", .text = std::string(100, 'a')});
      // This is the line just before the one added above. On the first pass the list has 21 lines,
      // so index 19 is "línea 20", which the held view shares; the chunk must be copied before it
      // is marked.
      st->chat.mutable_at(st->chat.size() - 2).delivery = ChatDelivery::NotSent;
      st->chat.mutable_at(0).delivery = ChatDelivery::Waiting;
      // Runs on even passes only, so 250 of the 500 passes drop a line and the list keeps growing.
      if (i % 2 == 0) st->chat.pop_front();
    }
    done = true;
  });
  int looks = 0;
  // The writer may finish before the first look; the second condition makes sure the held view is
  // checked at least once.
  while (!done.load() || looks == 0) {
    ++looks;
    ASSERT_EQ(held->version, version);
    ASSERT_EQ(held->call.notice, "inicial");
    ASSERT_EQ(held->call.participants.size(), 1u);
    ASSERT_EQ(held->call.participants[0].name, "Ana");
    ASSERT_EQ(held->call.knocking.size(), 1u);
    ASSERT_EQ(held->call.chat.size(), 20u);
    for (std::size_t k = 0; k < 20; ++k) {
      const ChatEntry& line = held->call.chat[k];
      ASSERT_EQ(line.text, "línea " + std::to_string(k + 1));
      // The writer marks lines as Waiting and NotSent in its own copies of the chunks. Either mark
      // showing up here would mean a shared chunk was changed in place.
      ASSERT_EQ(line.delivery, ChatDelivery::Sent) << k;
    }
  }
  writer.join();
  const auto latest = shared.view();
  EXPECT_EQ(latest->version, version + kChanges);
  EXPECT_EQ(latest->call.notice, std::to_string(kChanges - 1));
  EXPECT_EQ(latest->call.participants.size(), 1u + kChanges);
  EXPECT_EQ(held->call.participants[0].name, "Ana");
  // 20 lines at the start, 500 added and 250 dropped leave 270.
  EXPECT_EQ(latest->call.chat.size(), 20u + kChanges - kChanges / 2);
  EXPECT_EQ(latest->call.chat.back().text, std::string(100, 'a'));
  EXPECT_EQ(held->call.chat[0].text, "línea 1");
}

// The chat's lines as shared chunks: a copy shares every chunk; a change to the list copies
// at most the chunk it touches, and never changes the copy.
TEST(ChatLines, ACopySharesChunksAndAChangeCopiesOnlyItsChunk) {
  ChatLines lines;
  for (int i = 0; i < 40; ++i) lines.push_back({.author = "Ana", .text = std::to_string(i)});
  ASSERT_EQ(lines.chunks().size(), 3u);  // 16 + 16 + 8
  const ChatLines copy = lines;
  EXPECT_EQ(copy.chunks(), lines.chunks());

  // The third chunk has 8 of its 16 places taken, so the new line belongs there. The copy still
  // holds that chunk, so the list must replace it with its own before adding.
  lines.push_back({.author = "Ana", .text = "40"});
  EXPECT_EQ(lines.chunks()[0], copy.chunks()[0]);
  EXPECT_EQ(lines.chunks()[1], copy.chunks()[1]);
  EXPECT_NE(lines.chunks()[2], copy.chunks()[2]) << "the last chunk, copied before adding";
  lines.mutable_at(20).text = "cambiada";
  EXPECT_EQ(lines.chunks()[0], copy.chunks()[0]);
  EXPECT_NE(lines.chunks()[1], copy.chunks()[1]) << "the changed line's chunk, copied";
  for (int i = 0; i < 17; ++i) lines.pop_front();
  EXPECT_EQ(lines.chunks().size(), 2u) << "the first chunk went with its last line";
  EXPECT_EQ(lines.front().text, "17");
  EXPECT_EQ(lines.back().text, "40");
  EXPECT_EQ(lines[3].text, "cambiada");

  ASSERT_EQ(copy.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(copy[static_cast<std::size_t>(i)].text, std::to_string(i));

  // Held by this list alone, a chunk changes in place.
  const auto* last = lines.chunks().back().get();
  // The copy still holds the earlier version of this chunk, not this one, so no second copy is
  // made and the address stays the same.
  lines.push_back({.author = "Ana", .text = "41"});
  EXPECT_EQ(lines.chunks().back().get(), last);
  EXPECT_EQ(lines.erase_if([](const ChatEntry& e) { return e.text == "cambiada"; }), 1u);
  EXPECT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[3].text, "21");
}

// A copy takes the list's two roots, not a pointer per chunk: copying does not touch the
// chunks' counts, whatever the history's length. Chunks whose lines all went are let go.
TEST(ChatLines, ACopyTakesNoPointerPerChunkAndDroppedChunksGo) {
  ChatLines lines;
  for (int i = 0; i < 20000; ++i) lines.push_back({.author = "Ana", .text = std::to_string(i)});
  // Weak pointers let the test watch the chunks without keeping them alive or raising the count it
  // measures.
  const std::weak_ptr<const ChatLines::Chunk> oldest = lines.chunks().front();
  const std::weak_ptr<const ChatLines::Chunk> middle = lines.chunks()[600];
  const long before = middle.use_count();
  // Ten copies that each took a pointer to every chunk would raise the count by 10; sharing the
  // roots leaves it as it was.
  std::vector<ChatLines> views(10, lines);
  EXPECT_EQ(middle.use_count(), before) << "a copy took the chunks' pointers one by one";

  // The copies have to go first: through the shared roots they would keep the oldest chunk alive
  // after the list had dropped it.
  views.clear();
  for (std::size_t i = 0; i < kChatChunkLines; ++i) lines.pop_front();
  EXPECT_TRUE(oldest.expired()) << "a chunk whose lines all went is still held";
  EXPECT_FALSE(middle.expired());
  EXPECT_EQ(lines.front().text, std::to_string(kChatChunkLines));
}

// The list against a plain deque through every change the engine makes, over enough items
// (small chunks) that the spine grows several levels and its oldest nodes empty and go,
// with copies taken along the way and checked to stay as they were.
TEST(ChatLines, EveryChangeMatchesAPlainListAndLeavesCopiesAsTheyWere) {
  using Small = ChunkedList<int, 3>;
  std::deque<int> model;
  Small list;
  std::vector<std::pair<Small, std::deque<int>>> held;
  // The seed is fixed, so a failing round number comes back in the next run with the same list.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t below) {
    // The low bits of such a generator repeat after short cycles, so the lowest 8 are dropped
    // before the remainder is taken. The result runs from 0 to below - 1, and below must not be
    // zero.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  auto same = [](const Small& l, const std::deque<int>& m) {
    // The sizes are compared first because std::equal reads as many items from the deque as the
    // list has.
    if (l.size() != m.size()) return false;
    return std::equal(l.begin(), l.end(), m.begin());
  };
  int serial = 0;
  for (int round = 0; round < 40000; ++round) {
    const std::uint32_t op = next(100);
    // Out of 100 rounds about 55 add, 30 drop, 12 change an item, 2 take a copy and 1 may erase.
    // Adding outweighs dropping, so the list grows while its front keeps moving.
    if (op < 55) {
      list.push_back(serial);
      model.push_back(serial++);
    } else if (op < 85) {
      // The list must accept a drop when empty and do nothing; on an empty deque that is
      // undefined, hence the check on the model alone.
      list.pop_front();
      if (!model.empty()) model.pop_front();
    } else if (op < 97) {
      // With no items there is no index to pick, and next(0) would divide by zero.
      if (model.empty()) continue;
      const std::size_t at = next(static_cast<std::uint32_t>(model.size()));
      // The negative serial sets a changed item apart from every added one, so a change at the
      // wrong index shows up in the comparison.
      list.mutable_at(at) = -serial;
      model[at] = -serial++;
    } else if (op < 99) {
      held.emplace_back(list, model);
      // At most eight copies are kept. Letting the oldest go also exercises the release of nodes
      // that the list or other copies may still share.
      if (held.size() > 8) held.erase(held.begin());
    } else if (next(20) == 0) {
      // Reached about once in 2000 rounds, some twenty times in all. Changed items count too,
      // since a negative multiple of 3 also leaves remainder 0.
      list.erase_if([](int v) { return v % 3 == 0; });
      std::erase_if(model, [](int v) { return v % 3 == 0; });
    }
    // Comparing everything in every round would be slow, so it is done every 500 rounds. The last
    // round, 39999, is not a multiple of 500 and is named separately.
    if (round % 500 == 0 || round == 39999) {
      ASSERT_TRUE(same(list, model)) << "round " << round << ": " << list.size() << " against " << model.size();
      for (const auto& [copy, was] : held) ASSERT_TRUE(same(copy, was)) << "a held copy changed, round " << round;
    }
  }
  // Adds and changes both raise serial, about 67 rounds in 100, which gives some 26800. The check
  // guards against a new seed or new shares leaving the list too small to mean anything.
  ASSERT_GT(serial, 20000) << "too few items to grow the spine three levels";
  // Emptied from the front to nothing, then used again.
  while (!list.empty()) list.pop_front();
  // An emptied list must be as usable as a new one, with nothing left over from its old front.
  list.push_back(7);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front(), 7);
  // The copies still match after the list they came from was emptied, so they hold their nodes in
  // their own right.
  for (const auto& [copy, was] : held) EXPECT_TRUE(same(copy, was));
}

}  // namespace
}  // namespace vokari::engine
