// The sharing control: starting, switching and stopping a share with what it starts and
// tells the room, the quality and hardware-encoding settings, the encoder's and the
// capture's failures, the picker's previews, and the end of a share with the call.

#include <gtest/gtest.h>

#include <set>

#include "platform/audio/process_table.h"
#include "src/engine/admission.h"
#include "src/engine/feature_entries.h"
#include "src/engine/sharing.h"
#include "src/proto/sealed.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/wasapi/fake_audio.h"

namespace vokari::testkit {
namespace {

// What the sharing control started and asked, through links that only record.
struct Recorder {
  // One entry per sender started, so back() is the latest share and earlier entries keep the stop
  // flags of the shares it replaced.
  std::vector<ScreenShareStart> screens;
  std::vector<StopFlag> pointers;
  std::vector<StopFlag> pickers;
  std::vector<bool> exclusions;
  std::vector<std::pair<SharedAudioMode, std::uint32_t>> audio;
  // Shared with the capture built in recording_links. The tests read its lists under its own
  // mutex, because the capture works on another thread.
  std::shared_ptr<QuietAudioSystem> sound = std::make_shared<QuietAudioSystem>();
  // Filled by a test before it starts a share. The lookup goes by id alone, so a screen with a
  // listed id would count as minimised if the engine asked about it.
  std::set<std::uint64_t> minimised;
  std::vector<std::uint64_t> restored;
  int probes = 0;
  // Has to be set before the first share that wants hardware encoding, since the engine asks once
  // and remembers the answer.
  bool probe_answer = true;
};

// Each lambda holds its own shared pointer to the recorder, so the recorder lives at least as long
// as the links in the engine.
SharingLinks recording_links(const std::shared_ptr<Recorder>& r) {
  SharingLinks links;
  links.start_screen_sender = [r](ScreenShareStart s) { r->screens.push_back(std::move(s)); };
  links.start_pointer_thread = [r](StopFlag stop, rt::QueueSender<CallEvent>) { r->pointers.push_back(stop); };
  // This link creates the stop flag itself. Recorder and engine then hold the same atomic, and a
  // test sees the engine stop the picker by loading the recorded flag.
  links.start_picker_threads = [r](SharedCallHandle) {
    r->pickers.push_back(std::make_shared<std::atomic<bool>>(false));
    return r->pickers.back();
  };
  links.set_main_window_excluded = [r](bool on) { r->exclusions.push_back(on); };
  links.window_minimised = [r](std::uint64_t w) { return r->minimised.contains(w); };
  links.restore_window = [r](std::uint64_t w) { r->restored.push_back(w); };
  links.hardware_encoder_probe = [r] {
    ++r->probes;
    return r->probe_answer;
  };
  // The real capture on a sound system that never delivers; every mode it stores is noted.
  links.make_shared_audio = [r](wasapi::SharedAudioHooks hooks) {
    // The capture initialiser moves the engine's hook out before the assignment replaces it, so
    // the wrapper calls the original and not itself. The mode is noted first and then passed on,
    // so the engine's own handling still runs.
    hooks.store_mode = [r, store = std::move(hooks.store_mode)](wasapi::SharedAudioMode mode, std::uint32_t pid) {
      // The cast goes by number: the recorded modes compare correctly only while both enums number
      // their modes alike.
      r->audio.emplace_back(static_cast<SharedAudioMode>(mode), pid);
      store(mode, pid);
    };
    return std::make_unique<wasapi::SharedAudio>(r->sound, std::make_shared<wasapi::AudioChoices>(), std::move(hooks));
  };
  return links;
}

ShareChoice screen(std::uint64_t id) { return {.label = "Pantalla 1", .id = id}; }
ShareChoice window(std::uint64_t id) { return {.label = "Editor", .id = id, .pid = 77, .is_window = true}; }

// Fills the whole key with one byte, so person(3) and person(4) are distinct keys and a test can
// name a peer by a small number.
PersonKey person(std::uint8_t b) {
  PersonKey k{};
  k.fill(b);
  return k;
}

class SharingTest : public EngineFixture {
 protected:
  // The order matters: build() has to create the engine before its links, keys and queue can be
  // replaced, and all three must be in place before a test starts a share. The room keys come from
  // a fixed secret, and sent() opens packets with those same keys.
  void SetUp() override {
    EngineFixture::SetUp();
    CallEngine& e = build();
    e.media.share = recording_links(rec);
    proto::RoomSecret secret{};
    secret.fill(9);
    e.signalling.room_keys = proto::derive_room_keys(secret);
    // The engine gets the sending end and the fixture keeps the receiving end, so a test can take
    // queued packets directly, without a media connection.
    auto [tx, rx] = rt::make_queue<DataPacketRequest>();
    e.data_path.outgoing = std::move(tx);
    data = std::move(rx);
  }

  // The control messages queued for the room since the last call, opened as a peer would.
  std::vector<proto::RoomControl> sent() {
    std::vector<proto::RoomControl> out;
    // Two levels are tested: the loop ends when try_take() has nothing to give, and the inner
    // check stops before an empty item is dereferenced.
    while (auto next = data.try_take()) {
      if (!*next) break;
      // The replay table is a fixture member and not a local, so packets opened by earlier calls
      // still count when later ones are opened.
      auto opened = proto::open_sealed(*engine->signalling.room_keys, person(0x55),
                                       static_cast<std::uint64_t>(clock.unix_seconds()), replay, (**next).payload);
      EXPECT_TRUE(opened.has_value());
      if (!opened) continue;
      EXPECT_TRUE((**next).destinations.empty()) << "sharing messages go to everyone";
      // std::get throws for any other kind of payload, so a packet that is not a control message
      // fails the test instead of being skipped.
      out.push_back(std::get<proto::Control>(opened->payload).control);
    }
    return out;
  }

  // Copies the whole state while the temporary lock is held; the lock ends with the statement.
  // Tests can then compare fields at leisure and call the engine again without holding it.
  SharedCallState state() { return *shared->lock(); }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  rt::QueueReceiver<DataPacketRequest> data;
  proto::ReplayTable replay;
};

TEST_F(SharingTest, StartSwitchAndStopHandOverTheThreadsAndTheRecord) {
  CallEngine& e = *engine;
  {
    // The braces end this lock before start_share, which changes the same state. The values set
    // here differ from the reset ones, so the checks after the start prove that a reset took
    // place.
    auto s = shared->lock();
    s->share_status = "old";
    s->encoder_name = "x";
    s->share_width = 1920;
    s->send_fps = 30;
    // The map key is the owner of the screen, and the drawer is separate. One stroke lies on the
    // own screen and was drawn by someone else, the other is the reverse, so clearing by drawer
    // instead of by owner would show up at the stop.
    s->annotations[e.own_key].push_back(AnnotationStroke{.points = {1, 2}, .drawer = person(3)});
    s->annotations[person(3)].push_back(AnnotationStroke{.points = {4}, .drawer = e.own_key});
  }

  start_share(e, screen(11));
  ASSERT_EQ(rec->screens.size(), 1u);
  ASSERT_EQ(rec->pointers.size(), 1u);
  // A copy, because the next start appends to the vector and may move its elements, which would
  // leave a reference dangling.
  const ScreenShareStart first = rec->screens[0];
  EXPECT_EQ(first.choice, screen(11));
  EXPECT_EQ(first.stop, rec->pointers[0]) << "\"pantalla\" and \"puntero\" end on one flag";
  EXPECT_FALSE(first.stop->load());
  // Shared pointers compare by address: the sender must receive the engine's own atomics, so that
  // later changes reach it while it runs.
  EXPECT_EQ(first.share_active, e.sharing);
  EXPECT_EQ(first.configured_fps, e.frame_rate_cap);
  EXPECT_EQ(first.hardware_encoding, e.hardware_in_use);
  EXPECT_TRUE(e.sharing->load());
  {
    auto s = state();
    EXPECT_EQ(s.sharing_target, 11u);
    EXPECT_EQ(s.current_share, screen(11));
    EXPECT_EQ(s.share_status, "");
    EXPECT_EQ(s.encoder_name, "");
    EXPECT_EQ(s.share_width, 0u);
    EXPECT_EQ(s.send_fps, 0);
    EXPECT_EQ(s.annotations.at(e.own_key).size(), 1u) << "strokes stay while sharing";
  }
  // Nobody had been granted anything here, and the empty grant is still sent. The comparison also
  // shows that a start sends no stroke clearing.
  EXPECT_EQ(sent(), std::vector<proto::RoomControl>{proto::Grant{}}) << "a new share ends remote control";

  // A switch stops the old threads and starts new ones; the share stays on.
  start_share(e, window(42));
  ASSERT_EQ(rec->screens.size(), 2u);
  EXPECT_TRUE(first.stop->load());
  EXPECT_FALSE(rec->screens[1].stop->load());
  // Each share needs a flag of its own. With a reused one, stopping the old threads would stop the
  // new ones too, and resetting it could let the old ones run on.
  EXPECT_NE(rec->screens[1].stop, first.stop);
  EXPECT_TRUE(e.sharing->load());
  EXPECT_EQ(state().sharing_target, 42u);
  EXPECT_EQ(sent(), std::vector<proto::RoomControl>{proto::Grant{}});

  // A stop ends the threads, the flag, the record and the own screen's strokes everywhere.
  start_share(e, std::nullopt);
  EXPECT_TRUE(rec->screens[1].stop->load());
  EXPECT_EQ(rec->screens.size(), 2u);
  EXPECT_FALSE(e.sharing->load());
  {
    auto s = state();
    EXPECT_EQ(s.sharing_target, std::nullopt);
    EXPECT_EQ(s.current_share, std::nullopt);
    EXPECT_FALSE(s.annotations.contains(e.own_key));
    EXPECT_EQ(s.annotations.at(person(3)).size(), 1u) << "other people's screens keep theirs";
  }
  // The vectors are compared element by element, so the order counts as well: first the empty
  // grant, then the clearing of the strokes.
  const std::vector<proto::RoomControl> stop_messages{proto::Grant{},
                                                      proto::ClearStrokes{.owner = e.own_key, .all = true}};
  EXPECT_EQ(sent(), stop_messages);

  // Pressed twice: the second stop still clears and still ends remote control.
  handle_sharing_command(e, command::StopShare{});
  EXPECT_EQ(sent(), stop_messages);
}

TEST_F(SharingTest, ANewShareOrAStopWithdrawsEveryGrantAndSaysSo) {
  CallEngine& e = *engine;
  {
    auto s = shared->lock();
    // Rows are appended in this order, so participants[0] is person 3 and participants[1] is
    // person 4 below.
    for (std::uint8_t b : {3, 4}) {
      ParticipantRow row;
      row.key = person(b);
      s->participants.push_back(row);
    }
    s->participants[0].granted_by_me = {1, 1, 0, 0};
    s->participants[1].granted_by_me = {1, 0, 0, 0};
  }
  // A grant is kept in two places, the gate that admits input and the row that records it. Both
  // are filled by hand with matching values, since the test bypasses the command that would set
  // them.
  proto::grant_remote_control(e.remote_control.gate, person(3), true, true, false, false);
  proto::grant_remote_control(e.remote_control.gate, person(4), true, false, false, false);
  // A key pressed and never released gives person 3 something held, so the later check on held
  // input is not met trivially in the first pass.
  ASSERT_TRUE(e.remote_control.gate.admit(
      person(3), RemoteInput{proto::Key{.scan_code = 30, .extended = false, .pressed = true}}, 1.0));

  // The first pass starts a share and the second, with an empty choice, stops it. Both must
  // withdraw the grants in the same way.
  for (const auto& choice : {std::optional(screen(1)), std::optional<ShareChoice>()}) {
    start_share(e, choice);
    for (std::uint8_t b : {3, 4}) {
      const auto* grant = e.remote_control.gate.grant_of(person(b));
      // The gate keeps an entry for the person after the withdrawal; only its permissions are
      // turned off.
      ASSERT_NE(grant, nullptr);
      EXPECT_FALSE(grant->mouse || grant->keyboard) << int(b);
      const auto* held = e.remote_control.gate.held_of(person(b));
      EXPECT_TRUE(!held || held->empty()) << "what was held is released";
    }
    for (const auto& row : state().participants) EXPECT_EQ(row.granted_by_me, (std::array<std::uint8_t, 4>{}));
    auto messages = sent();
    ASSERT_FALSE(messages.empty());
    // Only the first message is compared, because a stop also queues the clearing of strokes
    // behind it.
    EXPECT_EQ(messages[0], proto::RoomControl{proto::Grant{}});
    // Grants person 3 again in both places, so that the stop in the second pass has something to
    // withdraw.
    proto::grant_remote_control(e.remote_control.gate, person(3), true, true, false, false);
    shared->lock()->participants[0].granted_by_me = {1, 1, 0, 0};
  }
}

TEST_F(SharingTest, QualitySetsTheStoredModeFrameRateAndTheNextSharesCap) {
  struct Case {
    ShareQuality given, stored;
    std::uint32_t fps, cap;
  };
  // A value above the range is brought down to the highest: 7 is stored as 2 and gives 60 frames
  // and a cap of 12,000,000. The last case returns to quality 1, so the running share is at 30
  // frames when the change below is made.
  for (const Case c : {Case{1, 1, 30, 8'000'000}, Case{0, 0, 60, 10'000'000}, Case{2, 2, 60, 12'000'000},
                       Case{7, 2, 60, 12'000'000}, Case{1, 1, 30, 8'000'000}}) {
    handle_sharing_command(*engine, command::SetShareQuality{c.given});
    EXPECT_EQ(engine->share_control.quality, c.stored) << c.given;
    EXPECT_EQ(state().share_quality, c.stored) << c.given;
    EXPECT_EQ(engine->frame_rate_cap->load(), c.fps) << c.given;
    start_share(*engine, screen(1));
    EXPECT_EQ(rec->screens.back().bitrate_cap, c.cap) << c.given;
  }
  // The running sender keeps the cap it was started with; the frame rate is read live.
  const auto running = rec->screens.back();
  handle_sharing_command(*engine, command::SetShareQuality{2});
  // Five shares come from the five cases above; a sixth would mean the quality command had
  // restarted the sender.
  EXPECT_EQ(rec->screens.size(), 5u) << "a quality change starts no new sender";
  // The record was copied before the change, but its frame rate is a pointer to the engine's
  // atomic, so it now reads 60 instead of 30.
  EXPECT_EQ(running.configured_fps->load(), 60u);
}

TEST_F(SharingTest, HardwareOnlyWhenWantedProbedAndNeverAfterAFailure) {
  CallEngine& e = *engine;
  start_share(e, screen(1));
  EXPECT_FALSE(e.hardware_in_use->load());
  EXPECT_EQ(rec->probes, 0) << "the probe runs on first need only";

  handle_sharing_command(e, command::SetHardwareEncoding{true});
  EXPECT_FALSE(e.hardware_in_use->load()) << "the setting counts from the next share";
  start_share(e, screen(1));
  EXPECT_TRUE(e.hardware_in_use->load());
  start_share(e, window(2));
  EXPECT_TRUE(e.hardware_in_use->load());
  // Two shares have wanted hardware by now, and the second used the remembered answer.
  EXPECT_EQ(rec->probes, 1);

  // The encoder fails: the running share goes on in software, with a status text.
  handle_sharing_event(e, EncoderFailed{"sin sesión"});
  EXPECT_FALSE(e.hardware_in_use->load());
  EXPECT_TRUE(e.sharing->load());
  EXPECT_FALSE(rec->screens.back().stop->load());
  const std::string text = "La gráfica no pudo codificar (sin sesión); se usa el procesador";
  EXPECT_EQ(state().share_status, text);

  // A late second report changes nothing.
  shared->lock()->share_status = "ok";
  handle_sharing_event(e, EncoderFailed{"otra vez"});
  EXPECT_EQ(state().share_status, "ok");

  // No later share of this run uses the hardware encoder.
  start_share(e, screen(1));
  // The setting is still on and the probe had succeeded, so only the remembered failure can keep
  // this share in software.
  EXPECT_FALSE(e.hardware_in_use->load());
}

TEST_F(SharingTest, AProbeThatFailsKeepsEveryShareInSoftware) {
  rec->probe_answer = false;
  handle_sharing_command(*engine, command::SetHardwareEncoding{true});
  // The second round shows that a negative answer is remembered too: two shares, one probe.
  for (int i = 0; i < 2; ++i) {
    start_share(*engine, screen(1));
    EXPECT_FALSE(engine->hardware_in_use->load());
  }
  EXPECT_EQ(rec->probes, 1);
  handle_sharing_event(*engine, EncoderFailed{"x"});
  EXPECT_EQ(state().share_status, "") << "a software share has no encoder to fall back from";
}

TEST_F(SharingTest, ACaptureFailureStopsTheShareAndItsSoundAndShowsTheReason) {
  CallEngine& e = *engine;
  handle_sharing_command(e, command::SetShareAudio{SharedAudioMode::OneProgram, 1234});
  EXPECT_TRUE(e.share_control.shared_sound_capture);
  start_share(e, window(5));
  // Takes the messages of the start out of the queue, so the count further down covers only what
  // the failure sends.
  sent();

  // This event names no share, and the engine applies it to the one that is running. An event that
  // carries a stop flag is matched against the current share first.
  handle_sharing_event(e, ShareFailed{"La ventana se cerró"});
  EXPECT_TRUE(rec->screens.back().stop->load());
  EXPECT_FALSE(e.sharing->load());
  EXPECT_EQ(state().sharing_target, std::nullopt);
  EXPECT_EQ(state().share_status, "La ventana se cerró");
  // One entry from the command and one from the failure; starting the share in between stored no
  // sound mode.
  ASSERT_EQ(rec->audio.size(), 2u);
  EXPECT_EQ(rec->audio[0], std::pair(SharedAudioMode::OneProgram, 1234u));
  EXPECT_EQ(rec->audio[1].first, SharedAudioMode::None) << "the shared sound ends with the picture";
  EXPECT_FALSE(e.share_control.shared_sound_capture);
  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (proto::RoomControl{proto::ClearStrokes{.owner = e.own_key, .all = true}}));

  // The reason stays until the next start resets it.
  start_share(e, screen(1));
  EXPECT_EQ(state().share_status, "");
}

// Each sound choice reaches the capture as the sound system's target and is recorded for
// the picker; one capture serves every switch, and stopping records that nothing is shared.
TEST_F(SharingTest, TheChosenSoundIsCapturedAndRecorded) {
  CallEngine& e = *engine;
  struct Case {
    SharedAudioMode mode;
    std::uint32_t pid;
    std::optional<platform::audio::LoopbackTarget> loopback;  // none: the input device
  } cases[] = {
      {SharedAudioMode::OneProgram, 1234, platform::audio::LoopbackTarget{.pid = 1234, .exclude = false}},
      {SharedAudioMode::AllButThis, 0,
       platform::audio::LoopbackTarget{.pid = platform::audio::current_process_id(), .exclude = true}},
      {SharedAudioMode::InputDevice, 0, std::nullopt},
  };
  // Null in the first round, so the comparison of captures begins with the second choice.
  const wasapi::SharedAudio* capture = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::size_t formats = 0, loopbacks = 0;
    {
      // The lists grow across the cases, so their sizes are noted before the command and later
      // checks look only at what this choice added.
      std::lock_guard lock(rec->sound->mutex);
      formats = rec->sound->formats.size();
      loopbacks = rec->sound->loopbacks.size();
    }
    handle_sharing_command(e, command::SetShareAudio{c.mode, c.pid});
    EXPECT_TRUE(e.share_control.shared_sound_capture);
    ASSERT_TRUE(e.share_control.shared_audio);
    if (capture) {
      EXPECT_EQ(e.share_control.shared_audio.get(), capture) << "one capture for every switch";
    }
    capture = e.share_control.shared_audio.get();
    EXPECT_EQ(state().shared_audio_mode, c.mode);
    EXPECT_EQ(state().shared_audio_pid, c.pid);
    // The capture opens its device on its own thread, so the result has to be waited for. The wait
    // is on the formats because that list grows for the input device as well, where no loopback
    // appears.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(rec->sound->mutex);
      return rec->sound->formats.size() > formats;
    })) << "the capture never opened";
    // Taken only after the wait, because the predicate above locks the same mutex on each try. It
    // is held to the end of the round while the lists are read.
    std::lock_guard lock(rec->sound->mutex);
    if (c.loopback) {
      ASSERT_EQ(rec->sound->loopbacks.size(), loopbacks + 1);
      EXPECT_EQ(rec->sound->loopbacks.back().pid, c.loopback->pid);
      EXPECT_EQ(rec->sound->loopbacks.back().exclude, c.loopback->exclude);
    } else {
      EXPECT_EQ(rec->sound->loopbacks.size(), loopbacks) << "the input device is no loopback";
    }
  }
  handle_sharing_command(e, command::SetShareAudio{SharedAudioMode::None, 0});
  EXPECT_FALSE(e.share_control.shared_sound_capture);
  // Uses the raw pointer after the stop, so ending the sound must leave the capture object alive
  // and merely idle.
  EXPECT_FALSE(capture->capturing());
  EXPECT_EQ(state().shared_audio_mode, SharedAudioMode::None);
}

TEST_F(SharingTest, AFailureOfAShareAlreadyReplacedLeavesTheNewOneRunning) {
  CallEngine& e = *engine;
  start_share(e, screen(1));
  // The stop flag doubles as the identity of a share: a failure carrying this one belongs to the
  // first share even after the second has started.
  const StopFlag first = rec->screens.back().stop;
  start_share(e, window(2));
  handle_sharing_event(e, ShareFailed{.reason = "Esa pantalla ya no está disponible", .share = first});
  EXPECT_TRUE(e.sharing->load());
  EXPECT_FALSE(rec->screens.back().stop->load());
  EXPECT_EQ(state().share_status, "");

  handle_sharing_event(e, ShareFailed{.reason = "La ventana se cerró", .share = rec->screens.back().stop});
  EXPECT_FALSE(e.sharing->load());
  EXPECT_EQ(state().share_status, "La ventana se cerró");
}

TEST_F(SharingTest, OnlyAMinimisedSharedWindowIsRestoredFirst) {
  rec->minimised = {7, 8};
  start_share(*engine, window(7));
  start_share(*engine, window(9));
  start_share(*engine, screen(8));  // a screen id that happens to match a minimised window
  // Window 7 is minimised and is restored. Window 9 is not in the set, and screen 8 is in it only
  // by number, so neither adds an entry.
  EXPECT_EQ(rec->restored, (std::vector<std::uint64_t>{7}));
}

TEST_F(SharingTest, ClosingThePickerStopsItsThreadsEmptiesItsListsAndLetsTheWindowBackIn) {
  CallEngine& e = *engine;
  set_picker_open(e, true);
  ASSERT_EQ(rec->pickers.size(), 1u);
  EXPECT_EQ(rec->exclusions, std::vector<bool>{true});
  {
    // The lists are filled by hand, because the recording link starts no threads that would do it.
    auto s = shared->lock();
    s->share_sources.push_back(ShareSource{.label = "Pantalla 1", .id = 1});
    s->audio_apps.push_back(AudioApp{});
    s->previews[PreviewKey{.is_window = false, .id = 1}] = std::make_shared<PickerPreview>();
  }
  // Opening again replaces the threads.
  set_picker_open(e, true);
  ASSERT_EQ(rec->pickers.size(), 2u);
  EXPECT_TRUE(rec->pickers[0]->load());
  EXPECT_FALSE(rec->pickers[1]->load());
  EXPECT_EQ(state().share_sources.size(), 1u) << "the lists are kept while the picker stays open";

  handle_sharing_command(e, command::SetPickerOpen{false});
  EXPECT_TRUE(rec->pickers[1]->load());
  auto s = state();
  EXPECT_TRUE(s.share_sources.empty());
  EXPECT_TRUE(s.audio_apps.empty());
  EXPECT_TRUE(s.previews.empty());
  // Each opening asks for the exclusion, even when the picker was already open; closing lifts it
  // once.
  EXPECT_EQ(rec->exclusions, (std::vector<bool>{true, true, false}));
}

TEST_F(SharingTest, HangingUpEndsTheShareItsFlagAndEveryLocalThread) {
  CallEngine& e = *engine;
  // Picker, sound, share and grant are all active before the hang-up, so each check below sees a
  // real change.
  set_picker_open(e, true);
  handle_sharing_command(e, command::SetShareAudio{SharedAudioMode::AllButThis, 0});
  start_share(e, screen(3));
  proto::grant_remote_control(e.remote_control.gate, person(3), true, true, false, false);
  ASSERT_TRUE(e.sharing->load());

  hang_up(e);
  EXPECT_FALSE(e.sharing->load()) << "no share flag outlives the call";
  EXPECT_TRUE(rec->screens.back().stop->load());
  EXPECT_TRUE(rec->pickers.back()->load());
  EXPECT_FALSE(e.share_control.shared_sound_capture);
  EXPECT_EQ(rec->audio.back().first, SharedAudioMode::None);
  EXPECT_EQ(rec->exclusions.back(), false);
  const auto* grant = e.remote_control.gate.grant_of(person(3));
  EXPECT_TRUE(grant == nullptr || !grant->mouse) << "remote control ends with the call";
  // The engine lets go of its stop flags, while the recorder's copies remain, which is why they
  // could still be loaded above.
  EXPECT_FALSE(e.share_control.share_stop);
  EXPECT_FALSE(e.share_control.preview_stop);
}

TEST(ScreenPublication, KeptOnlyAcrossASwitchWithTheSameEncoder) {
  struct Case {
    bool published, made_for_hardware, hardware;
    ScreenPublicationPlan plan;
  };
  // With nothing published there is nothing to withdraw, so the plan just publishes. A published
  // track is left alone if its encoder kind matches the new share; a mismatch in either direction
  // withdraws it first and publishes anew.
  for (const Case c : {Case{false, false, false, {.unpublish_first = false, .republish = true}},
                       Case{false, true, true, {.unpublish_first = false, .republish = true}},
                       Case{true, false, false, {.unpublish_first = false, .republish = false}},
                       Case{true, true, true, {.unpublish_first = false, .republish = false}},
                       Case{true, false, true, {.unpublish_first = true, .republish = true}},
                       Case{true, true, false, {.unpublish_first = true, .republish = true}}}) {
    EXPECT_EQ(plan_screen_publication(c.published, c.made_for_hardware, c.hardware), c.plan)
        << c.published << c.made_for_hardware << c.hardware;
  }
}

}  // namespace
}  // namespace vokari::testkit
