/*
 * Covers the choice of a capture endpoint, the counter that marks a new output choice, and the
 * wait for a loopback activation. FakeSystem stands in for the sound system: it logs each capture
 * request and passes the loopback callback to a function set by the test. That function decides
 * whether the answer comes at once, later from another thread, or after the waiter has given up.
 */
#include "src/wasapi/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using namespace std::chrono_literals;
using namespace platform::audio;

// Opens only the endpoints it knows; a loopback activation is answered by `answer`.
class FakeSystem final : public AudioSystem {
 public:
  std::vector<std::string> present = {"micro-usb"};
  bool default_works = true;
  std::vector<std::optional<std::string>> opened;  // what was asked, in order
  // Must be set before a loopback is activated, since calling an empty std::move_only_function is
  // undefined.
  std::move_only_function<void(std::move_only_function<void(CaptureResult)>)> answer;

  std::vector<Endpoint> list_endpoints(Flow) override { return {}; }
  std::optional<Endpoint> default_endpoint(Flow) override { return std::nullopt; }
  std::optional<uint32_t> default_render_rate() override { return std::nullopt; }

  CaptureResult open_capture(const std::optional<std::string>& id, const StreamFormat&) override {
    // Logged before the refusals below, so failed attempts show up in opened too.
    opened.push_back(id);
    // No id stands for the default device.
    if (!id && !default_works) return std::unexpected(Error("sin dispositivo"));
    if (id && std::ranges::find(present, *id) == present.end()) return std::unexpected(Error("no existe"));
    return std::make_unique<testkit::FakeCapture>(std::deque<testkit::CaptureStep>{});
  }
  std::expected<std::unique_ptr<RenderStream>, Error> open_render(const std::optional<std::string>&,
                                                                  const StreamFormat&) override {
    return std::unexpected(Error("sin salida"));
  }
  void activate_loopback(LoopbackTarget, const StreamFormat&,
                         std::move_only_function<void(CaptureResult)> done) override {
    answer(std::move(done));
  }
  std::expected<std::unique_ptr<SessionMonitor>, Error> open_session_monitor() override {
    return std::unexpected(Error("no"));
  }
};

TEST(Endpoints, ChosenEndpointOrTheDefault) {
  struct Case {
    std::optional<std::string> chosen;
    bool default_works;
    bool opens;
    // The fallback is tried only after a named endpoint fails: desenchufado asks for itself and
    // then nullopt, micro-usb asks once even with a broken default, and a failing default is not
    // retried.
    std::vector<std::optional<std::string>> asked;
  } cases[] = {
      {"micro-usb", true, true, {"micro-usb"}},
      {"desenchufado", true, true, {"desenchufado", std::nullopt}},  // unplugged: default
      {std::nullopt, true, true, {std::nullopt}},
      {"desenchufado", false, false, {"desenchufado", std::nullopt}},
      {"micro-usb", false, true, {"micro-usb"}},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.default_works = c.default_works;
    auto stream = open_capture_endpoint(system, c.chosen, StreamFormat{});
    EXPECT_EQ(stream.has_value(), c.opens) << c.chosen.value_or("(default)");
    EXPECT_EQ(system.opened, c.asked);
  }
}

TEST(Endpoints, ChoosingAnOutputRaisesTheGeneration) {
  AudioChoices choices;
  EXPECT_EQ(choices.output_device(), std::nullopt);
  EXPECT_EQ(choices.input_device(), std::nullopt);
  // Only differences are checked, so the counter may start at any value.
  const uint32_t before = choices.output_generation();
  choices.set_output_device("auriculares");
  EXPECT_EQ(choices.output_device(), "auriculares");
  EXPECT_EQ(choices.output_generation(), before + 1);
  // Going back to the default counts as a change as well, hence before + 2.
  choices.set_output_device(std::nullopt);
  EXPECT_EQ(choices.output_generation(), before + 2);
  choices.set_input_device("micro-usb");  // the input has no generation
  EXPECT_EQ(choices.output_generation(), before + 2);
  EXPECT_EQ(choices.input_device(), "micro-usb");
}

TEST(LoopbackActivation, AnswersAndTheirTexts) {
  EXPECT_EQ(kActivationTimeout, 5s);
  FakeSystem system;

  // Answered at once with a stream, with an error, or with nothing.
  system.answer = [](auto done) { done(std::make_unique<testkit::FakeCapture>(std::deque<testkit::CaptureStep>{})); };
  // The callback has already run when activate_loopback returns, so an answer given before the
  // wait begins must not be lost.
  EXPECT_TRUE(process_loopback_activate(system, 42, false, {}, 100ms).has_value());
  system.answer = [](auto done) { done(std::unexpected(Error("proceso terminado"))); };
  EXPECT_EQ(process_loopback_activate(system, 42, false, {}, 100ms).error(), "proceso terminado");
  // A null stream is a success as far as the expected goes. It has to come back as an error text,
  // or the caller would receive a null pointer as a working stream.
  system.answer = [](auto done) { done(std::unique_ptr<CaptureStream>{}); };
  EXPECT_EQ(process_loopback_activate(system, 42, false, {}, 100ms).error(), kNoAudioClientText);

  // Never answered: the time-out text. The answer that comes late, from another thread,
  // after the waiter has gone, is dropped.
  std::move_only_function<void(CaptureResult)> late;
  // Moving the callback out keeps it alive past the time-out, so it can still be called below.
  system.answer = [&](auto done) { late = std::move(done); };
  EXPECT_EQ(process_loopback_activate(system, 42, true, {}, 50ms).error(), kActivationTimeoutText);
  // By now process_loopback_activate has returned, so whatever the callback touches must not live
  // on that call's stack. Joining at once keeps late valid while the thread uses it.
  std::thread([&] { late(std::make_unique<testkit::FakeCapture>(std::deque<testkit::CaptureStep>{})); }).join();
}

TEST(LoopbackActivation, AnswerFromAnotherThreadBeforeTheTimeOut) {
  FakeSystem system;
  // Declared outside the callback so that the test can join it; destroying a thread that is still
  // joinable ends the program.
  std::thread answering;
  system.answer = [&](auto done) {
    // The callback can only be moved, and calling it needs a non-const object, hence the move
    // capture and mutable.
    answering = std::thread([done = std::move(done)]() mutable {
      std::this_thread::sleep_for(20ms);
      done(std::make_unique<testkit::FakeCapture>(std::deque<testkit::CaptureStep>{}));
    });
  };
  // The answer is due after about 20 ms, so the 5 s limit leaves ample room on a slow machine.
  EXPECT_TRUE(process_loopback_activate(system, 42, false, {}, 5s).has_value());
  answering.join();
}

}  // namespace
}  // namespace vokari::wasapi
