// A headless engine on its own thread "motor": fed the commands the window sends at
// start, it runs until the last command sender goes, and leaves no thread behind.

#include <filesystem>
#include <fstream>
#include <set>

#include "src/engine/engine_thread.h"
#include "tests/engine/call_engine_fixture.h"

namespace vokari::testkit {
namespace {

namespace fs = std::filesystem;

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename().string());
  return ids;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

TEST(EngineThread, HeadlessEngineStartsTakesTheStartCommandsAndStopsCleanly) {
  const auto before = thread_ids();
  auto shared = std::make_shared<SharedCall>(SharedCallState::initial(test_identity().public_key()));
  auto repaints = std::make_shared<std::atomic<int>>(0);
  auto mics = std::make_shared<MicCounter>();
  EngineInputs inputs = test_engine_inputs(test_identity(), "wss://127.0.0.1:1/", shared, nullptr, counted_media(mics));
  inputs.repaint = [repaints] { repaints->fetch_add(1); };
  inputs.mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  inputs.shared_sound_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto [commands, receiver] = rt::make_queue<CallCommand>();
  auto thread = start_engine_thread(std::move(inputs), std::move(receiver));
  ASSERT_TRUE(thread.has_value()) << thread.error();

  // What the application start sends, with the microphone preview of the home screen.
  for (CallCommand c : std::vector<CallCommand>{command::SetEchoCancel{true}, command::SetNoiseReduction{false},
                                                command::SetVoiceLeveling{true}, command::SetPushToTalk{false},
                                                command::SetShareQuality{1}, command::SetHardwareEncoding{true},
                                                command::RefreshAudioSettings{}, command::SetMicPreview{true}}) {
    ASSERT_TRUE(commands.send(std::move(c)));
  }
  ASSERT_TRUE(eventually([&] {
    auto state = shared->lock();
    return state->voice_leveling && !state->noise_reduction && state->share_quality == 1;
  }));
  ASSERT_TRUE(eventually([&] { return mics->running.load() == 1; }));
  // The ticker runs on the system clock: the window is asked for frames.
  ASSERT_TRUE(eventually([&] { return repaints->load() >= 2; }));
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "motor"), names.end());
  EXPECT_GE(thread_ids().size(), before.size() + 1 + kEngineWorkers + 1);  // motor, workers, microphone

  // The last sender goes: the loop ends, the engine and its runtime with it.
  commands.reset();
  thread->join();
  EXPECT_EQ(mics->running.load(), 0);
  EXPECT_EQ(thread_ids(), before);
}

}  // namespace
}  // namespace vokari::testkit
