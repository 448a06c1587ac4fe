#pragma once
// Tracks that hold their sinks the way the media library does (by raw pointer), so the
// streams can be driven frame by frame.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include "rtc_base/ref_counted_object.h"

namespace vokari::testkit {

template <class Base>
class FakeTrackBase : public Base {
 public:
  explicit FakeTrackBase(std::string kind) : kind_(std::move(kind)) {}
  std::string kind() const override { return kind_; }
  std::string id() const override { return "pista"; }
  bool enabled() const override { return enabled_; }
  bool set_enabled(bool e) override {
    enabled_ = e;
    return true;
  }
  webrtc::MediaStreamTrackInterface::TrackState state() const override { return state_; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}
  webrtc::MediaStreamTrackInterface::TrackState state_ = webrtc::MediaStreamTrackInterface::kLive;

 private:
  std::string kind_;
  bool enabled_ = true;
};

class FakeVideoTrack : public FakeTrackBase<webrtc::VideoTrackInterface> {
 public:
  FakeVideoTrack() : FakeTrackBase("video") {}
  webrtc::VideoTrackSourceInterface* GetSource() const override { return nullptr; }
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants&) override {
    std::lock_guard lock(mutex);
    sinks.push_back(sink);
  }
  // The media library's video tracks stop the program when asked to remove a sink they do
  // not hold (a debug check that is on in its build); so does this one.
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override {
    std::lock_guard lock(mutex);
    if (std::erase(sinks, sink) == 0) {
      std::fputs("Check failed: FindSinkPair(sink)\n", stderr);
      std::abort();
    }
  }
  void deliver(const webrtc::VideoFrame& frame) {
    std::lock_guard lock(mutex);
    for (auto* s : sinks) s->OnFrame(frame);
  }
  std::mutex mutex;
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks;
};

class FakeAudioTrack : public FakeTrackBase<webrtc::AudioTrackInterface> {
 public:
  FakeAudioTrack() : FakeTrackBase("audio") {}
  webrtc::AudioSourceInterface* GetSource() const override { return nullptr; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex);
    sinks.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex);
    std::erase(sinks, sink);
  }
  void deliver(const int16_t* data, int rate, size_t channels, size_t frames) {
    std::lock_guard lock(mutex);
    for (auto* s : sinks) s->OnData(data, 16, rate, channels, frames);
  }
  std::mutex mutex;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks;
};

}  // namespace vokari::testkit
