#pragma once
// A video sink that keeps every frame it is given, for tests that look at what a source sent.

#include <mutex>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

namespace vokari::testkit {

struct RecordingVideoSink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& f) override {
    std::lock_guard lock(mutex);
    frames.push_back(f);
  }
  std::mutex mutex;
  std::vector<webrtc::VideoFrame> frames;
};

}  // namespace vokari::testkit
