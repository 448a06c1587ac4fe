/*
 * Keeps the engine's people, their mixer sources and the window's rows in step as persons come and
 * go. ensure_person does nothing for a known key, so it can be called again without making second
 * sources. remove_person works from the record while it still exists, because the mixer keys and
 * the name are read from it, then withdraws remote control, tells the features and drops the row.
 * Those later steps also run for a key without a record.
 */
#include "src/engine/people.h"

#include <algorithm>

#include "src/engine/engine_links.h"
#include "src/engine/engine_notice.h"
#include "src/engine/remote_control.h"
#include "src/engine/room_session.h"
#include "src/proto/names.h"

namespace vokari::engine {

void ensure_person(CallEngine& engine, const PersonKey& key) {
  if (engine.people.contains(key)) return;
  const auto [voice, shared_sound] = engine.take_mixer_keys();
  engine.mixer->add_source(voice, true);
  engine.mixer->add_source(shared_sound, false);
  PersonRecord record;
  const auto& roster = engine.admission.roster;
  if (auto entry =
          std::find_if(roster.begin(), roster.end(), [&](const proto::RosterEntry& e) { return e.key == key; });
      entry != roster.end()) {
    // Without a roster entry the record is still made, with name and peer at their defaults.
    record.name = proto::clean_display_name(entry->name);
    record.peer = entry->peer;
  }
  record.created = engine.clock.now();
  record.previous_pass = record.created;
  record.voice_key = voice;
  record.shared_sound_key = shared_sound;
  engine.people.emplace(key, std::move(record));
}

void remove_person(CallEngine& engine, const PersonKey& key) {
  auto& s = room_session(engine);
  if (auto person = engine.people.find(key); person != engine.people.end()) {
    note_departed_sender(engine, key, person->second.name);
    engine.mixer->remove_source(person->second.voice_key);
    engine.mixer->remove_source(person->second.shared_sound_key);
    s.stop_receiver_of(person->second.voice_key);
    s.stop_receiver_of(person->second.shared_sound_key);
    s.forget_shared_sound_track(key);
    // Comes last here, since `person` supplies both keys above.
    engine.people.erase(person);
  }
  EngineLinks links(engine);
  withdraw_remote_control(engine.remote_control, links.remote_control(), key);
  tell(engine, notice::PersonRemoved{key});
  {
    // The lock ends with this block, before auto_select_remote_screen runs.
    auto state = engine.shared->lock();
    auto row = std::find_if(state->participants.begin(), state->participants.end(),
                            [&](const ParticipantRow& r) { return r.key == key; });
    if (row != state->participants.end()) {
      // The event copies the name before the row holding it is erased.
      add_ui_event(*state, ui_event::Left{.name = row->name});
      state->participants.erase(row);
    }
  }
  auto_select_remote_screen(engine);
}

}  // namespace vokari::engine
