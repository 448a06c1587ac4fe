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
void reap_microphones(CallEngine& engine) {
  std::erase_if(engine.stopping_microphones,
                [](const MicThread& m) { return m.done->load(std::memory_order_acquire); });
}

void start_microphone(CallEngine& engine) {
  if (!engine.media.microphone_body) return;
  MicThread mic;
  mic.stop = std::make_shared<std::atomic<bool>>(false);
  mic.done = std::make_shared<std::atomic<bool>>(false);
  wasapi::MicContext context;
  context.flags = engine.mic_flags;
  context.mixer = engine.mixer;
  context.stop = mic.stop;
  context.noise = engine.noise;
  // A finished measurement becomes the shown profile. Called under the noise lock; the
  // engine never takes the noise lock while it holds the record's.
  context.publish_measurement = [shared = engine.shared](const ruido::NoiseProfileStatus& status) {
    auto state = shared->lock();
    state->noise_profile = status;
    state->measuring = false;
  };
  context.mic_level = engine.mic_level;
  context.voice = engine.voice_source;
  context.keys = engine.media.push_to_talk_keys;
  context.make_processor = engine.media.make_processor;
  context.data_folder = engine.data_folder;
  mic.thread = std::jthread([body = engine.media.microphone_body, context = std::move(context), done = mic.done] {
    body(context);
    done->store(true, std::memory_order_release);
  });
  engine.microphone = std::move(mic);
}

}  // namespace

void stop_microphone(CallEngine& engine) {
  if (engine.microphone) {
    engine.microphone->stop->store(true, std::memory_order_release);
    engine.stopping_microphones.push_back(std::move(*engine.microphone));
    engine.microphone.reset();
  }
}

void apply_mic_state(CallEngine& engine, bool open) {
  stop_microphone(engine);
  reap_microphones(engine);
  if (engine.mic_preview_wanted || (open && engine.admission.room)) start_microphone(engine);
}

}  // namespace vokari::engine
