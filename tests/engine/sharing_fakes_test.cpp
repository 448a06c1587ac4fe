// The sharing control on its record, a stand-in "pantalla" publication and recording links,
// without an engine or a media room: how the publication follows the encoder and the
// quality, and what a share and a stop send. The paths through the engine are in sharing_test.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/engine/sharing.h"
#include "tests/engine/recording_links.h"

namespace vokari::testkit {
namespace {

// Records each withdrawal and publication; a publication is made for the encoder in use,
// as the media room's is.
class StandInScreen final : public ScreenPublication {
 public:
  StandInScreen(SharingControl& record, const std::shared_ptr<std::atomic<bool>>& hardware)
      : record_(record), hardware_(hardware) {}
  bool published() override { return held; }
  void withdraw() override {
    held = false;
    log.push_back("retirar");
  }
  void publish() override {
    held = true;
    record_.published_with_hardware = hardware_->load();
    log.push_back(record_.published_with_hardware ? "publicar-gráfica" : "publicar");
  }

  bool held = false;
  std::vector<std::string> log;

 private:
  SharingControl& record_;
  const std::shared_ptr<std::atomic<bool>>& hardware_;
};

class SharingOnItsRecord : public ::testing::Test {
 protected:
  SharingOnItsRecord() {
    threads.start_screen_sender = [this](ScreenShareStart start) { caps.push_back(start.bitrate_cap); };
    threads.hardware_encoder_probe = [] { return true; };
  }
  ShareControlLinks links() {
    return {.shared = shared,
            .own_key = own_key,
            .threads = threads,
            .events = events,
            .area = area,
            .pointer_source = pointer_source,
            .sharing = sharing,
            .hardware_in_use = hardware,
            .frame_rate_cap = frame_rate_cap,
            .screen = screen,
            .peers = peers,
            .remote_control = remote_control,
            .remote_control_links = {.injector = injector, .share_area = *area, .shared = *shared, .peers = peers},
            .shared_audio_hooks = {}};
  }
  std::vector<std::string> screen_log() { return std::exchange(screen.log, {}); }

  SharedCallHandle shared = std::make_shared<SharedCall>(SharedCallState::initial(PersonKey{}));
  PersonKey own_key{1};
  SharingLinks threads;
  std::vector<std::uint32_t> caps;
  rt::QueueSender<CallEvent> events;
  std::shared_ptr<SharedShareArea> area = std::make_shared<SharedShareArea>();
  std::shared_ptr<platform::PointerSource> pointer_source;
  std::shared_ptr<platform::InputInjector> injector;
  std::shared_ptr<std::atomic<bool>> sharing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> hardware = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> frame_rate_cap = std::make_shared<std::atomic<std::uint32_t>>(60);
  RecordingLinks peers;
  RemoteControlRecord remote_control;
  SharingControl record;
  StandInScreen screen{record, hardware};
};

// A share on the hardware encoder is published for it; a new quality makes a new publication
// while the share runs; an encoder failure falls back to the processor once, with a new
// publication on the raw pictures; a switch on the same encoder keeps the publication; a stop
// withdraws it and clears the user's strokes for everyone.
TEST_F(SharingOnItsRecord, ThePublicationFollowsTheEncoderAndTheQuality) {
  ASSERT_TRUE(handle_sharing_command(record, links(), command::SetHardwareEncoding{true}));
  start_share(record, links(), ShareChoice{.label = "Pantalla 1", .id = 1});
  EXPECT_TRUE(hardware->load());
  EXPECT_TRUE(sharing->load());
  EXPECT_EQ(screen_log(), (std::vector<std::string>{"publicar-gráfica"}));

  ASSERT_TRUE(handle_sharing_command(record, links(), command::SetShareQuality{1}));
  EXPECT_EQ(frame_rate_cap->load(), 30u);
  EXPECT_EQ(shared->lock()->share_quality, 1u);
  EXPECT_EQ(screen_log(), (std::vector<std::string>{"retirar", "publicar-gráfica"}));
  ASSERT_TRUE(handle_sharing_command(record, links(), command::SetShareQuality{1}));
  EXPECT_TRUE(screen_log().empty()) << "the same quality again changes nothing";

  ASSERT_TRUE(handle_sharing_event(record, links(), EncoderFailed{"sin sesión"}));
  EXPECT_FALSE(hardware->load());
  EXPECT_EQ(shared->lock()->share_status, "La gráfica no pudo codificar (sin sesión); se usa el procesador");
  EXPECT_EQ(screen_log(), (std::vector<std::string>{"retirar", "publicar"}));
  ASSERT_TRUE(handle_sharing_event(record, links(), EncoderFailed{"otra vez"}));
  EXPECT_TRUE(screen_log().empty()) << "a late second report";

  start_share(record, links(), ShareChoice{.label = "Pantalla 2", .id = 2});
  EXPECT_FALSE(hardware->load()) << "never again after a failure";
  EXPECT_TRUE(screen_log().empty()) << "the new sender feeds the same raw source";
  EXPECT_EQ(caps, (std::vector<std::uint32_t>{10'000'000, 8'000'000}));

  start_share(record, links(), std::nullopt);
  EXPECT_FALSE(sharing->load());
  EXPECT_EQ(screen_log(), (std::vector<std::string>{"retirar"}));
  // Each start and the stop take every grant back (an empty grant to everyone); the stop then
  // clears the user's strokes.
  ASSERT_EQ(peers.sent.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<proto::Grant>(peers.sent[i].message)) << i;
    EXPECT_FALSE(peers.sent[i].to.has_value()) << i;
  }
  const auto* clear = std::get_if<proto::ClearStrokes>(&peers.sent[3].message);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->owner, own_key);
  EXPECT_TRUE(clear->all);
  EXPECT_FALSE(peers.sent[3].to.has_value());
}

}  // namespace
}  // namespace vokari::testkit
