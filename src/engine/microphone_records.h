#pragma once
// The microphone's own state inside the engine: the thread that captures the user's voice,
// the threads asked to stop and not yet joined, whether the settings' preview wants a
// thread, and the switches and noise processor every microphone thread reads. Its
// functions (microphone.h) take this record and their links rather than the whole engine.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "src/wasapi/microphone.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

// A microphone thread, its stop flag and whether its body has returned.
struct MicThread {
  rt::StopFlag stop;
  rt::StopFlag done;
  std::jthread thread;
};

struct MicrophoneRecord {
  // The running thread, if any.
  std::optional<MicThread> running;
  // Threads asked to stop, joined once they have ended (or when the record goes).
  std::vector<MicThread> stopping;
  // The settings page shows the microphone's level outside a call.
  bool preview_wanted = false;
  // Echo cancellation, noise reduction, levelling and push-to-talk.
  std::shared_ptr<wasapi::MicFlags> flags = std::make_shared<wasapi::MicFlags>();
  std::shared_ptr<wasapi::NoiseHolder> noise = std::make_shared<wasapi::NoiseHolder>();

  MicrophoneRecord() = default;
  MicrophoneRecord(const MicrophoneRecord&) = delete;
  MicrophoneRecord& operator=(const MicrophoneRecord&) = delete;
  ~MicrophoneRecord() { end_all(); }

  // Asks every thread to stop and joins them all.
  void end_all() {
    if (running) {
      running->stop->store(true);
      stopping.push_back(std::move(*running));
      running.reset();
    }
    for (auto& m : stopping) m.stop->store(true);
    stopping.clear();  // joins
  }
};

}  // namespace vokari::engine
