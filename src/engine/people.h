#pragma once
// The people of the call as every feature finds them: the engine's record of each admitted
// person other than the user, with their two mixer sources, made when they first appear and
// forgotten (with their receive threads and row) when they go.

#include "src/engine/call_engine.h"

namespace vokari::engine {

// Makes the record of a person not yet known: two new mixer sources (voice, shared sound)
// and the name and connection the roster lists for them.
void ensure_person(CallEngine& engine, const PersonKey& key);

// Forgets a person: their mixer sources, receive threads, record, remote control and row
// (announced as `Left`); the features are told with `PersonRemoved`.
void remove_person(CallEngine& engine, const PersonKey& key);

}  // namespace vokari::engine
