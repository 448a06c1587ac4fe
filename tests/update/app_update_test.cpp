// The update threads as the application start wires them: "version" asks the download
// host of the setup, "actualizar" starts from the window's call and reports into the
// record, and both end when the application goes.

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "src/engine/call_engine.h"
#include "src/main/window_start.h"
#include "src/ui/app.h"
#include "testing/update_host/update_host.h"
#include "tests/update/test_keys.h"

namespace vokari::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct AppRig {
  AppRig() {
    context = ImGui::CreateContext();
    dir = fs::temp_directory_path() / ("vokari-app-update-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "datos");
    fs::create_directories(dir / "servidor");
    const std::string hash(64, 'a');
    std::ofstream(dir / "servidor" / "vokari-latest.txt") << "0.2.7\n"
                                                          << hash << "\n"
                                                          << update::testing::sign_manifest("0.2.7", hash) << "\n";
    host.emplace(ca, dir / "servidor");
  }
  ~AppRig() {
    app.reset();
    host.reset();
    ImGui::DestroyContext(context);
    fs::remove_all(dir);
  }
  void start(bool with_updates) {
    shell::EngineSetup setup;
    setup.media = engine::headless_engine_media();
    setup.start_motor = [this](engine::EngineInputs,
                               rt::QueueReceiver<engine::CallCommand> rx) -> std::expected<void, std::string> {
      commands.emplace(std::move(rx));
      return {};
    };
    if (with_updates)
      setup.update_host =
          update::DownloadHost{.host = "127.0.0.1", .port = host->port(), .extra_ca_pem = {ca.cert_pem()}};
    proto::Key32 seed{};
    seed[0] = 4;
    app = shell::start_engine({.identity = proto::identity_from_seed(seed),
                               .server_address = "wss://x/ws",
                               .pending_invite = std::nullopt,
                               .data_folder = dir / "datos"},
                              std::move(setup), {});
  }
  template <class Pred>
  bool wait(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  ImGuiContext* context = nullptr;
  testkit::TestCa ca;
  fs::path dir;
  std::optional<testkit::UpdateHost> host;
  std::optional<rt::QueueReceiver<engine::CallCommand>> commands;
  std::unique_ptr<ClientApp> app;
};

// "version" runs once, when the first frame is on the screen (not before), against the
// setup's host; a manifest that the built-in key did not sign is dropped without a word.
TEST(AppUpdate, VersionAsksOnceAfterTheFirstFrameAndDropsWhatIsNotSigned) {
  AppRig rig;
  rig.start(true);
  // Each "version" run reports its end here; one started before this line (before the
  // first frame) would report to the window and leave no room for another.
  auto ended = std::make_shared<std::atomic<int>>(0);
  rig.app->update_threads->on_change([ended] { ended->fetch_add(1); });
  EXPECT_EQ(rig.host->requests("/vokari-latest.txt"), 0u) << "asked before the first frame";
  app_first_frame_shown(*rig.app);
  app_first_frame_shown(*rig.app);
  ASSERT_TRUE(rig.wait([&] { return ended->load() == 1; }))
      << "no run of \"version\" after the first frame; requests: " << rig.host->requests("/vokari-latest.txt");
  EXPECT_EQ(rig.host->requests("/vokari-latest.txt"), 1u);
  // The program's end joins every run: a second one has ended by then too.
  const auto state = rig.app->update_state;
  rig.app.reset();
  EXPECT_EQ(ended->load(), 1);
  EXPECT_EQ(rig.host->requests("/vokari-latest.txt"), 1u);
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->offer);
  EXPECT_EQ(state->status, "");
}

TEST(AppUpdate, NoHostNoThreads) {
  AppRig rig;
  rig.start(false);
  EXPECT_FALSE(rig.app->update_threads);
  {
    std::lock_guard lock(rig.app->update_state->mutex);
    rig.app->update_state->offer = update::UpdateOffer{.version = "0.2.7", .sha256 = std::string(64, 'a')};
  }
  EXPECT_FALSE(accept_update_offer(*rig.app));
}

// The button's call: one "actualizar" at a time; its failure clears the flag and leaves
// the text for the window. Nothing beside this program is touched (the download fails
// before its file is made).
TEST(AppUpdate, AcceptedOfferFailsIntoTheRecord) {
  AppRig rig;
  rig.host->set_answer("/Vokari.exe", testkit::HostAnswer::NotFound);
  rig.start(true);
  EXPECT_FALSE(accept_update_offer(*rig.app));  // no offer yet
  {
    std::lock_guard lock(rig.app->update_state->mutex);
    rig.app->update_state->offer = update::UpdateOffer{.version = "0.2.7", .sha256 = std::string(64, 'a')};
  }
  ASSERT_TRUE(accept_update_offer(*rig.app));
  const bool second = accept_update_offer(*rig.app);
  ASSERT_TRUE(rig.wait([&] {
    std::lock_guard lock(rig.app->update_state->mutex);
    return !rig.app->update_state->updating;
  }));
  EXPECT_FALSE(second);
  EXPECT_EQ(rig.host->requests("/Vokari.exe"), 1u);
  {
    std::lock_guard lock(rig.app->update_state->mutex);
    EXPECT_EQ(rig.app->update_state->status, "respuesta HTTP 404");
    EXPECT_TRUE(rig.app->update_state->offer);  // offered again
  }
  // A second try after the failure runs again.
  ASSERT_TRUE(accept_update_offer(*rig.app));
  ASSERT_TRUE(rig.wait([&] { return rig.host->requests("/Vokari.exe") == 2; }));
}

// Closing the application while the host trickles the manifest does not wait for it.
TEST(AppUpdate, ClosingStopsAHangingCheck) {
  AppRig rig;
  rig.host->set_answer("/vokari-latest.txt", testkit::HostAnswer::Slow);
  rig.host->set_slow_interval(1s);
  rig.start(true);
  app_first_frame_shown(*rig.app);
  ASSERT_TRUE(rig.wait([&] { return rig.host->requests("/vokari-latest.txt") == 1; }));
  const auto began = std::chrono::steady_clock::now();
  rig.app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // the check's own limit is 15 s
}

}  // namespace
}  // namespace vokari::ui
