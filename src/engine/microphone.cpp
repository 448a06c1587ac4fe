// The microphone thread: started when the preview is wanted or the room is open to our
// voice, stopped by its flag, joined once it has ended.
#include "src/engine/microphone.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace vokari::engine {

namespace {

// Joins the microphone threads that have ended.
void reap_microphones(MicrophoneRecord& record) {
  std::erase_if(record.stopping, [](const MicThread& m) { return m.done->load(std::memory_order_acquire); });
}

void start_microphone(MicrophoneRecord& record, const MicrophoneLinks& links) {
  if (!links.body) return;
  MicThread mic;
  mic.stop = std::make_shared<std::atomic<bool>>(false);
  mic.done = std::make_shared<std::atomic<bool>>(false);
  wasapi::MicContext context;
  context.flags = record.flags;
  context.mixer = links.mixer;
  context.stop = mic.stop;
  context.noise = record.noise;
  // A finished measurement becomes the shown profile. Called under the noise lock; the
  // engine never takes the noise lock while it holds the record's.
  context.publish_measurement = [shared = links.shared](const ruido::NoiseProfileStatus& status) {
    auto state = shared->lock();
    state->noise_profile = status;
    state->measuring = false;
  };
  context.mic_level = links.level;
  context.voice = links.voice;
  context.keys = links.keys;
  context.make_processor = links.make_processor;
  context.data_folder = links.data_folder;
  mic.thread = std::jthread([body = links.body, context = std::move(context), done = mic.done] {
    body(context);
    done->store(true, std::memory_order_release);
  });
  record.running = std::move(mic);
}

}  // namespace

void stop_microphone(MicrophoneRecord& record) {
  if (record.running) {
    record.running->stop->store(true, std::memory_order_release);
    record.stopping.push_back(std::move(*record.running));
    record.running.reset();
  }
}

void apply_mic_state(MicrophoneRecord& record, const MicrophoneLinks& links, bool open) {
  stop_microphone(record);
  reap_microphones(record);
  if (record.preview_wanted || (open && links.in_room)) start_microphone(record, links);
}

MicrophoneLinks microphone_links(CallEngine& engine) {
  return {.body = engine.media.microphone_body,
          .in_room = engine.admission.room.has_value(),
          .shared = engine.shared,
          .mixer = engine.mixer,
          .level = engine.mic_level,
          .voice = engine.voice_source,
          .keys = engine.media.push_to_talk_keys,
          .make_processor = engine.media.make_processor,
          .data_folder = engine.data_folder};
}

void apply_mic_state(CallEngine& engine, bool open) {
  apply_mic_state(engine.microphone, microphone_links(engine), open);
}

void stop_microphone(CallEngine& engine) { stop_microphone(engine.microphone); }

}  // namespace vokari::engine
