// The microphone on its record and plain links, without an engine: which states run a
// thread, what a thread is started with, and that every thread is stopped and joined.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "src/engine/microphone.h"
#include "tests/support/eventually.h"

namespace vokari::testkit {
namespace {

using namespace engine;

class MicrophoneOnItsRecord : public ::testing::Test {
 protected:
  MicrophoneLinks links(bool in_room) {
    return {.body = body,
            .in_room = in_room,
            .shared = shared,
            .mixer = mixer,
            .level = level,
            .voice = voice,
            .keys = keys,
            .make_processor = make_processor,
            .data_folder = folder};
  }

  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::shared_ptr<wasapi::MicFlags> seen_flags;
  std::filesystem::path seen_folder;
  std::function<void(wasapi::MicContext)> body = [this](wasapi::MicContext context) {
    seen_flags = context.flags;
    seen_folder = context.data_folder;
    started.fetch_add(1);
    running.fetch_add(1);
    while (!context.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running.fetch_sub(1);
  };
  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  std::shared_ptr<mixer::Mixer> mixer = std::make_shared<mixer::Mixer>();
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<wasapi::DirectAudioSource> voice;
  std::shared_ptr<wasapi::PushToTalkKeys> keys;
  wasapi::ProcessorFactory make_processor;
  std::filesystem::path folder = "/datos/de/prueba";
};

// An open microphone runs a thread only in a room; the preview runs one anywhere. Each new
// state stops the old thread before starting the next, a stopped thread is joined once it
// has ended, and the record joins whatever still runs when it goes.
TEST_F(MicrophoneOnItsRecord, AThreadRunsForThePreviewOrAnOpenMicrophoneInARoomAndEveryThreadIsJoined) {
  {
    MicrophoneRecord record;
    apply_mic_state(record, links(/*in_room=*/false), /*open=*/true);
    EXPECT_FALSE(record.running) << "outside a room an open microphone captures nothing";
    EXPECT_EQ(started.load(), 0);

    apply_mic_state(record, links(true), true);
    ASSERT_TRUE(record.running);
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    EXPECT_EQ(seen_flags, record.flags) << "the thread reads the record's switches";
    EXPECT_EQ(seen_folder, folder);

    apply_mic_state(record, links(true), false);
    EXPECT_FALSE(record.running);
    ASSERT_TRUE(eventually([&] { return running.load() == 0; })) << "a closed microphone stops its thread";
    ASSERT_EQ(record.stopping.size(), 1u) << "kept until it is seen to have ended";
    // The body has returned; the thread's own end (its done flag) comes a moment later.
    ASSERT_TRUE(eventually([&] { return record.stopping.front().done->load(std::memory_order_acquire); }));

    record.preview_wanted = true;
    apply_mic_state(record, links(false), false);
    EXPECT_TRUE(record.stopping.empty()) << "an ended thread is joined at the next change";
    ASSERT_TRUE(record.running) << "the preview runs a thread outside a room, closed or not";
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    EXPECT_EQ(started.load(), 2);

    apply_mic_state(record, links(false), false);
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    EXPECT_LE(running.load(), 2) << "the old thread is asked to stop before the new one starts";
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
  }
  EXPECT_EQ(running.load(), 0) << "the record's end stops and joins every thread";
}

}  // namespace
}  // namespace vokari::testkit
