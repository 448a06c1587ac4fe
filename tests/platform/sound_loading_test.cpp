// The sound library opens when sound is first used, not when the program starts (its own
// process: the test sees a process that has not opened it).
#include <gtest/gtest.h>

#include <pulse/def.h>
#include <pulse/error.h>

#include <string>

#include "platform/audio/audio_system.h"
#include "platform/audio/pulse_library.h"
#include "testing/pulse/pulse_server.h"
#include "tests/support/mapped_library.h"

namespace vokari::platform::audio {
namespace {

constexpr auto mapped = testkit::library_mapped;

// One test, in this order: the process starts without the library, making the sound
// system leaves it closed, the first listing opens it and lists through the forwarding
// functions.
TEST(SoundLoading, TheFirstUseOfSoundOpensTheLibrary) {
  ASSERT_FALSE(mapped("libpulse.so")) << "the sound library was loaded with the program";
  testkit::PulseServer server({.sinks = {{"out"}}, .microphone = false, .keep_running = false});
  ASSERT_TRUE(server.ok());
  auto system = pulse_audio_system();
  EXPECT_FALSE(mapped("libpulse.so")) << "making the sound system opened the library";

  EXPECT_EQ(system->list_endpoints(Flow::Render), (std::vector<Endpoint>{{"out", "out"}}));
  EXPECT_TRUE(mapped("libpulse.so.0"));
  EXPECT_TRUE(pulse::load_library().has_value());
  // The forwarding functions reach the library itself, not their stand-ins.
  EXPECT_STREQ(pa_strerror(PA_ERR_TIMEOUT), "Timeout");
}

}  // namespace
}  // namespace vokari::platform::audio
