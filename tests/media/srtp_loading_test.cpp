// The media encryption library opens with the first peer connection, not when the program
// starts or makes the factory, and media still travel encrypted through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "api/peer_connection_interface.h"
#include "media/audio/audio_stream.h"
#include "media/factory/local_tracks.h"
#include "media/factory/native.h"
#include "media/srtp/srtp_library.h"
#include "tests/support/loopback.h"
#include "tests/support/mapped_library.h"

namespace vokari::media {
namespace {

constexpr auto mapped = vokari::testkit::library_mapped;

// One test, in this order: the process starts without the library (and the libraries it
// pulls in), the factory leaves it closed, the first peer connection opens it, and a tone
// sent from one connection to the other arrives.
TEST(SrtpLoading, TheFirstPeerConnectionOpensTheLibraryAndMediaStillArrive) {
  ASSERT_FALSE(mapped("libsrtp2.so")) << "the media encryption library was loaded with the program";
  ASSERT_FALSE(mapped("libnss3.so"));
  PeerConnectionFactory factory = PeerConnectionFactory::create(testkit::loopback_factory_options());
  EXPECT_FALSE(mapped("libsrtp2.so")) << "making the factory opened the library";

  testkit::LoopbackPair pair(std::move(factory));
  ASSERT_FALSE(pair.a.empty());
  EXPECT_TRUE(mapped("libsrtp2.so.1"));
  EXPECT_TRUE(srtp::load_library().has_value());

  NativeAudioSource source({}, 48000, 2, 0);
  RtcAudioTrack track = create_audio_track(pair.factory, create_random_id(), source);
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  ASSERT_TRUE(native_of(pair.a).AddTransceiver(handle_of(track), init).ok());
  testkit::EventLog<TrackEvent> tracks;
  pair.b.set_on_track([&](TrackEvent e) { tracks.push(std::move(e)); });
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(tracks.wait_for_count(1));
  MediaStreamTrack remote = tracks.items().front().track;
  ASSERT_NE(remote.audio(), nullptr);
  NativeAudioStream stream(*remote.audio(), 48000, 2, 50);

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    std::vector<int16_t> frame(960);
    for (int n = 0; !stop; ++n) {
      for (int i = 0; i < 480; ++i)
        frame[2 * i] = frame[2 * i + 1] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
      (void)source.capture_frame({frame, 48000, 2, 480});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing only
    }
  });
  // Encrypted by one side and decrypted by the other through the opened library: a loud
  // frame arrives only when both worked.
  bool heard = false;
  const auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    auto f = stream.wait_next(std::chrono::seconds(1));
    heard = f && std::any_of(f->data.begin(), f->data.end(), [](int16_t s) { return std::abs(s) > 1000; });
  }
  stop = true;
  pusher.join();
  EXPECT_TRUE(heard) << "no tone arrived";
}

}  // namespace
}  // namespace vokari::media
