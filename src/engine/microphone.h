#pragma once
// The microphone state every feature may change: the thread that captures our voice, and
// the microphone threads that are stopping.
//
// Its state is its record (`MicrophoneRecord`, microphone_records.h); its functions take
// that record and the links below, so a test can run them without the engine.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "src/engine/call_engine.h"
#include "src/engine/microphone_records.h"

namespace vokari::engine {

// What the microphone reaches beyond its record: the thread's body and what each thread is
// started with.
struct MicrophoneLinks {
  // The body of one microphone thread "microfono"; without one no thread starts.
  const std::function<void(wasapi::MicContext context)>& body;
  // Whether the user is in a room or joining one.
  bool in_room = false;
  // The window's record, where a finished noise measurement is shown.
  const SharedCallHandle& shared;
  const std::shared_ptr<mixer::Mixer>& mixer;
  const std::shared_ptr<std::atomic<std::uint32_t>>& level;
  const std::shared_ptr<wasapi::DirectAudioSource>& voice;
  const std::shared_ptr<wasapi::PushToTalkKeys>& keys;
  const wasapi::ProcessorFactory& make_processor;
  const std::filesystem::path& data_folder;
};

// Stops the running microphone thread, then starts a new one when the preview is wanted,
// or when `open` and a room is present.
void apply_mic_state(MicrophoneRecord& record, const MicrophoneLinks& links, bool open);

// Asks the running microphone thread to stop; it is joined once it has ended.
void stop_microphone(MicrophoneRecord& record);

// The microphone's links on `engine`.
MicrophoneLinks microphone_links(CallEngine& engine);

// The same on the engine's record.
void apply_mic_state(CallEngine& engine, bool open);
void stop_microphone(CallEngine& engine);

}  // namespace vokari::engine
