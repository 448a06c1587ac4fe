// End-to-end encryption between two peer connections over the loopback interface: the
// sender's cryptor encrypts every encoded frame, the receiver's decrypts it before the
// decoder, and the decoded media is observed at the remote track's sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "media/base/adapted_video_track_source.h"
#include "media/factory/native.h"
#include "media/e2ee/frame_cryptor.h"
#include "media/transform/packet_trailer.h"
#include "media/peer/peer_connection_rtp.h"
#include "media/peer/rtp.h"
#include "media/video/video_source.h"
#include "media/video/video_stream.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "rtc_base/time_utils.h"
#include "tests/support/loopback.h"
#include "tests/media/pre_encode.h"

namespace vokari::media {
namespace {

using testkit::EncodedUnit;
using testkit::EventLog;
using testkit::kHeight;
using testkit::kWidth;
using testkit::LoopbackPair;
using testkit::pre_encode;
using testkit::Pusher;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A camera stand-in: moving bars at 30 frames per second.
class PatternSource : public rtc::AdaptedVideoTrackSource {
 public:
  // The 1 is the base class's resolution alignment, which constrains nothing. push() gives frames
  // straight to OnFrame without asking the adapter, so they stay at 320x240.
  PatternSource() : rtc::AdaptedVideoTrackSource(1) {}
  // Joining has to happen here, while the members the loop uses still exist. Destroying a
  // std::thread that is still joinable would also end the process.
  ~PatternSource() override { stop(); }

  // Meant to run once per object: stop() leaves stopping_ set, so a thread started afterwards
  // would leave its loop at once, and assigning over a running thread would terminate the process.
  void start() {
    thread_ = std::thread([this] {
      int n = 0;
      while (!stopping_) {
        push(n++);
        // The pause comes on top of the time push() takes, so the pace drifts slightly below 30
        // per second. The tests wait for frame counts, not for exact timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  // Can be called repeatedly or without start(): the joinable() check skips the join when there is
  // no thread to wait for. EncryptedCall's destructor calls it first and this class's destructor
  // calls it again.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

 private:
  void push(int n) {
    constexpr int w = 320, h = 240;
    auto buffer = webrtc::I420Buffer::Create(w, h);
    // Luma bars are 16 pixels wide and alternate between 0 and 200, with a vertical ramp of y / 8
    // added. For n = 0 the first bright bar starts at x = 16, for n = 1 at x = 12, so the bars
    // move left 4 pixels a frame. The largest value is 200 + 239 / 8 = 229, which fits in a byte.
    // Rows are addressed by stride because it may exceed the width.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        buffer->MutableDataY()[y * buffer->StrideY() + x] =
            static_cast<std::uint8_t>(((x + 4 * n) / 16 % 2) * 200 + y / 8);
    // I420 chroma planes have half the width and height, here 160x120. The modulo keeps U within
    // 128 to 167 and V within 89 to 128, so neither cast wraps.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<std::uint8_t>(128 + (x + n) % 40);
        buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<std::uint8_t>(128 - (y + n) % 40);
      }
    OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(rtc::TimeMicros()).build());
  }

  // Atomic because the thread calling stop() writes it while the pushing thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A microphone stand-in: a 440 Hz tone pushed in 10 ms frames from one thread.
class ToneSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  ~ToneSource() override { stop(); }
  void start() {
    thread_ = std::thread([this] {
      std::int16_t samples[480];
      // The sample counter runs on across frames, so the sine has no phase jump at a frame
      // boundary. 480 samples at 48000 Hz make up the 10 ms of one frame.
      std::uint64_t t = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stopping_) {
        for (auto& s : samples) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (t++) / 48000.0));
        {
          // The lock is held for the whole delivery, so once RemoveSink returns, no OnData call
          // from this loop is still running on that sink. In turn, a sink must not call AddSink or
          // RemoveSink from inside OnData, as the mutex is not recursive.
          std::lock_guard lock(mutex_);
          for (auto* sink : sinks_) sink->OnData(samples, 16, 48000, 1, 480);
        }
        // Sleeping until an absolute time keeps the average rate at 100 frames per second: the
        // time spent generating and delivering is absorbed instead of adding up, as it would with
        // a fixed sleep.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  // Sinks are borrowed pointers, so a sink has to be removed before it is destroyed. Removing one
  // that was never added does nothing.
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }

 private:
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class CountingVideoSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override { frames.push(1); }
  EventLog<int> frames;
};

// Counts remote audio frames that carry sound (the decoder conceals lost frames with
// near silence).
class LoudnessSink : public webrtc::AudioTrackSinkInterface {
 public:
  // Takes the root mean square over all samples of all channels and logs an entry when it exceeds
  // 1000. ToneSource's amplitude of 8000 gives about 8000 / 1.414 = 5657, which leaves ample room
  // for coding loss, while concealed near silence stays below the limit. Data that is not 16-bit
  // is ignored, since the cast would misread it.
  void OnData(const void* data, int bits, int, size_t channels, size_t frames) override {
    if (bits != 16) return;
    const auto* s = static_cast<const std::int16_t*>(data);
    double energy = 0;
    for (size_t i = 0; i < frames * channels; ++i) energy += double(s[i]) * s[i];
    // Testing frames first keeps an empty block from reaching the division.
    if (frames > 0 && std::sqrt(energy / double(frames * channels)) > 1000) loud.push(1);
  }
  EventLog<int> loud;
};

class StateLog {
 public:
  // The handler captures a bare pointer to this log, so the log must stay alive and at the same
  // address for as long as a cryptor can report a state.
  FrameCryptorStateHandler handler() {
    return [this](const std::string& who, FrameCryptionState s) { log.push({who, s}); };
  }
  // Looks through every entry and not just the latest, so a state that was reported earlier, or
  // has since been followed by another, still counts.
  bool wait_for(FrameCryptionState s) {
    return log.wait_until(
        [s](const auto& v) { return std::any_of(v.begin(), v.end(), [s](const auto& e) { return e.second == s; }); });
  }
  // Checks only what has been logged so far and does not wait. A negative check with it means
  // something only after the test has waited for media or for another state.
  bool seen(FrameCryptionState s) const {
    auto v = log.items();
    return std::any_of(v.begin(), v.end(), [s](const auto& e) { return e.second == s; });
  }
  EventLog<std::pair<std::string, FrameCryptionState>> log;
};

// Counts the frames a chain hands on (it sits in the trailer slot of a test chain).
class CountingStage : public FrameTransformStage {
 public:
  // The frame is left untouched; only its passage is recorded.
  bool transform(webrtc::TransformableFrameInterface&, FrameDirection) override {
    frames.push(1);
    return true;
  }
  EventLog<int> frames;
};

// Narrows the transceiver to a single codec entry, so negotiation cannot quietly fall back to
// another codec and let a test pass for the wrong one. The ASSERT macros return from this function
// only: the caller carries on, with the failure recorded.
void prefer_codec(webrtc::RtpTransceiverInterface& transceiver, webrtc::PeerConnectionFactoryInterface& factory,
                  cricket::MediaType type, const std::string& name) {
  auto caps = factory.GetRtpSenderCapabilities(type);
  std::vector<webrtc::RtpCodecCapability> chosen;
  for (const auto& c : caps.codecs) {
    if (c.name != name) continue;
    if (name == "H264") {
      // H264 is listed several times with different parameters. An entry without
      // packetization-mode means mode 0 by the RTP payload format, so it is skipped just like an
      // explicit other value.
      auto mode = c.parameters.find("packetization-mode");
      if (mode == c.parameters.end() || mode->second != "1") continue;
    }
    chosen.push_back(c);
    break;
  }
  ASSERT_FALSE(chosen.empty()) << name;
  ASSERT_TRUE(transceiver.SetCodecPreferences(chosen).ok());
}

// One call from a to b with one encrypted track.
class EncryptedCall {
 public:
  // Each side gets its own key provider even when the key bytes are equal. A ratchet on the
  // sender's provider therefore does not touch the receiver's, which has to follow from the frames
  // it gets.
  EncryptedCall(cricket::MediaType type, const std::string& codec, const Bytes& send_key, const Bytes& recv_key)
      : type_(type),
        send_keys(key_provider_with_shared_key(default_key_provider_options(), send_key)),
        recv_keys(key_provider_with_shared_key(default_key_provider_options(), recv_key)) {
    auto& factory = native_of(pair.factory);
    RtpTransceiverInit init{RtpTransceiverDirection::SendOnly, {"s"}, {}};
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
    if (type == cricket::MEDIA_TYPE_VIDEO) {
      video_source = rtc::make_ref_counted<PatternSource>();
      track = factory.CreateVideoTrack("v", video_source.get());
    } else {
      audio_source = rtc::make_ref_counted<ToneSource>();
      track = factory.CreateAudioTrack("a", audio_source.get());
    }
    auto added = peer_connection_add_transceiver(pair.a, track_from_native(track), init);
    EXPECT_TRUE(added.has_value());
    transceiver.emplace(*added);
    // Must come before start(), because the offer made during negotiation is built from these
    // preferences.
    prefer_codec(*NativeDoor::handle(*transceiver), factory, type, codec);
    // The sender encrypts from its first frame on.
    sender.emplace(frame_cryptor_new_for_sender(pair.factory, "ana", EncryptionAlgorithm::AesGcm, transceiver->sender(),
                                                send_keys));
    sender->set_state_handler(sender_states.handler());
    // Only created here. Tests that need the count put it into the sender chain's trailer slot
    // themselves, before start(), so that it sees the first frame too.
    sent = std::make_shared<CountingStage>();
  }

  // The order matters: the far side has a receiver only after negotiation, and its cryptor, state
  // handler and sink are attached before the source starts. That way no frame is produced while
  // the receiving end is still incomplete. Returns false if any stage fails.
  bool start() {
    if (!pair.negotiate()) return false;
    for (const auto& t : peer_connection_transceivers(pair.b)) {
      if (NativeDoor::handle(t)->media_type() != type_) continue;
      receiver_handle = handle_of(t.receiver());
      receiver.emplace(
          frame_cryptor_new_for_receiver(pair.factory, "ana", EncryptionAlgorithm::AesGcm, t.receiver(), recv_keys));
    }
    // Without a transceiver of the wanted type the receiver cryptor was never created, so the
    // dereference below must not be reached.
    if (!receiver_handle) return false;
    receiver->set_state_handler(receiver_states.handler());
    auto track = receiver_handle->track();
    if (type_ == cricket::MEDIA_TYPE_VIDEO) {
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(&video_sink, rtc::VideoSinkWants());
      video_source->start();
    } else {
      static_cast<webrtc::AudioTrackInterface*>(track.get())->AddSink(&audio_sink);
      audio_source->start();
    }
    return pair.wait_connected();
  }

  // Sources stop first so that nothing is pushed during teardown. The sinks are then detached
  // while they still exist, since as later members they are destroyed before the connections. A
  // null receiver_handle means start() never got as far as adding a sink.
  ~EncryptedCall() {
    if (video_source) video_source->stop();
    if (audio_source) audio_source->stop();
    if (receiver_handle) {
      auto track = receiver_handle->track();
      if (type_ == cricket::MEDIA_TYPE_VIDEO)
        static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(&video_sink);
      else
        static_cast<webrtc::AudioTrackInterface*>(track.get())->RemoveSink(&audio_sink);
    }
    native_of(pair.a).Close();
    native_of(pair.b).Close();
  }

  // Declared first, so it is built before the constructor uses its factory and connections, and
  // destroyed after the cryptors, tracks and handles that came from them.
  LoopbackPair pair;
  cricket::MediaType type_;
  KeyProvider send_keys;
  KeyProvider recv_keys;
  rtc::scoped_refptr<PatternSource> video_source;
  rtc::scoped_refptr<ToneSource> audio_source;
  std::optional<RtpTransceiver> transceiver;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_handle;
  std::optional<FrameCryptor> sender;
  std::optional<FrameCryptor> receiver;
  StateLog sender_states;
  StateLog receiver_states;
  std::shared_ptr<CountingStage> sent;
  CountingVideoSink video_sink;
  LoudnessSink audio_sink;
};

// The parameter is the codec name, which prefer_codec compares exactly with the names in the
// factory's capabilities.
class SameKeyVideo : public ::testing::TestWithParam<std::string> {};

TEST_P(SameKeyVideo, DecodesEndToEnd) {
  EncryptedCall call(cricket::MEDIA_TYPE_VIDEO, GetParam(), bytes_of("media key"), bytes_of("media key"));
  ASSERT_TRUE(call.start());
  // At 33 ms a frame, 15 frames are about half a second of video. Waiting here also gives the
  // state checks below something to judge.
  EXPECT_TRUE(call.video_sink.frames.wait_for_count(15)) << "decoded frames: " << call.video_sink.frames.items().size();
  EXPECT_TRUE(call.sender_states.seen(FrameCryptionState::Ok));
  EXPECT_TRUE(call.receiver_states.seen(FrameCryptionState::Ok));
  EXPECT_FALSE(call.receiver_states.seen(FrameCryptionState::DecryptionFailed));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SameKeyVideo, ::testing::Values("VP8", "H264", "VP9"));

TEST(EncryptedAudio, OpusDecodesEndToEnd) {
  EncryptedCall call(cricket::MEDIA_TYPE_AUDIO, "opus", bytes_of("media key"), bytes_of("media key"));
  ASSERT_TRUE(call.start());
  // ToneSource pushes 100 frames a second, so 50 loud ones stand for about half a second of
  // audible tone. Counting loud frames matters because concealment would deliver audio even if
  // nothing could be decrypted.
  EXPECT_TRUE(call.audio_sink.loud.wait_for_count(50));
  EXPECT_TRUE(call.receiver_states.seen(FrameCryptionState::Ok));
}

TEST(EncryptedVideo, DifferentKeyDecodesNothingAndReportsTheFailure) {
  EncryptedCall call(cricket::MEDIA_TYPE_VIDEO, "VP8", bytes_of("media key"), bytes_of("another key"));
  call.sender->chain()->set_stage(FrameStageSlot::Trailer, call.sent);
  ASSERT_TRUE(call.start());
  // Waiting for the failure first shows that encrypted frames did arrive. Without it, zero decoded
  // frames could just as well mean that nothing was delivered.
  ASSERT_TRUE(call.receiver_states.wait_for(FrameCryptionState::DecryptionFailed));
  // Well after the failure was reported, dozens of frames have been sent and none decoded.
  ASSERT_TRUE(call.sent->frames.wait_for_count(60));
  EXPECT_EQ(call.video_sink.frames.items().size(), 0u);
  EXPECT_FALSE(call.receiver_states.seen(FrameCryptionState::Ok));
}

TEST(EncryptedVideo, SenderWithoutAKeySendsNothing) {
  // An empty key leaves the sender with nothing to encrypt with, while the receiver holds a usable
  // one, so missing video can be put down to the sender.
  EncryptedCall call(cricket::MEDIA_TYPE_VIDEO, "VP8", Bytes{}, bytes_of("media key"));
  call.sender->chain()->set_stage(FrameStageSlot::Trailer, call.sent);
  ASSERT_TRUE(call.start());
  ASSERT_TRUE(call.sender_states.wait_for(FrameCryptionState::MissingKey));
  // Dozens of encoded frames reached the cryptor; none left in the clear.
  ASSERT_TRUE(call.sent->frames.wait_for_count(60));
  EXPECT_EQ(call.video_sink.frames.items().size(), 0u);
  // Stricter than checking that Ok is absent: even a failure report would show that some frame had
  // reached the receiver's cryptor.
  EXPECT_TRUE(call.receiver_states.log.items().empty());
}

TEST(EncryptedVideo, ReceiverFollowsARatchetedSender) {
  EncryptedCall call(cricket::MEDIA_TYPE_VIDEO, "VP8", bytes_of("media key"), bytes_of("media key"));
  ASSERT_TRUE(call.start());
  // Frames decoded under the first key come before the ratchet, so the change is tested in the
  // middle of a running stream.
  ASSERT_TRUE(call.video_sink.frames.wait_for_count(10));
  // Three steps in quick succession: the next frame to arrive may be up to three keys ahead, so
  // the receiver has to be able to move on by more than one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(key_provider_ratchet_shared_key(call.send_keys, 0));
  ASSERT_TRUE(call.receiver_states.wait_for(FrameCryptionState::KeyRatcheted));
  // The log is never reset, so the target is relative: with 12 frames logged by now, the next line
  // waits for 27.
  const auto before = call.video_sink.frames.items().size();
  EXPECT_TRUE(call.video_sink.frames.wait_for_count(before + 15));
  // The test never ratchets recv_keys itself. Equality shows that the receiver derived the same
  // key and stored it in its own provider.
  EXPECT_EQ(key_provider_export_shared_key(call.recv_keys, 0), key_provider_export_shared_key(call.send_keys, 0));
}

// ---- sources of the binding: pre-encoded access units and frame metadata ----------------

// The shape a hardware encoder gives its access units: an access-unit delimiter and an
// SEI message first, three-byte start codes throughout.
EncodedUnit reshape_like_hardware(const EncodedUnit& unit) {
  EncodedUnit out{{0, 0, 1, 0x09, 0xf0}, unit.key};
  // SEI, user data unregistered: a 16-byte identifier and 13 bytes of data.
  Bytes sei = {0x06, 0x05, 0x1d};
  for (int i = 0; i < 16; ++i) sei.push_back(static_cast<std::uint8_t>(0x10 + i));
  // Six letters and seven control bytes make the 13. A zero byte in the literal would cut it
  // short, because this string_view constructor stops at the first one.
  for (char c : std::string_view("vokari\x01\x02\x03\x04\x05\x06\x07")) sei.push_back(static_cast<std::uint8_t>(c));
  // The stop bit and zero padding that end an SEI unit's payload.
  sei.push_back(0x80);
  out.data.insert(out.data.end(), {0, 0, 1});
  out.data.insert(out.data.end(), sei.begin(), sei.end());
  for (const NalUnit& u : find_nal_units(unit.data)) {
    out.data.insert(out.data.end(), {0, 0, 1});
    out.data.insert(out.data.end(), unit.data.begin() + static_cast<std::ptrdiff_t>(u.payload),
                    unit.data.begin() + static_cast<std::ptrdiff_t>(u.end));
  }
  return out;
}

// Everything is derived from n, so the receiving side can rebuild the expected value from the
// frame id alone. For n = 5 it is 1005, 5 and the bytes 5, 0, 0, 1, 0xee. The 0, 0, 1 inside looks
// like an H264 start code, so metadata carried unescaped through start-code parsing would not come
// back intact. The first byte holds only the low 8 bits of n.
FrameMetadata metadata_of(std::uint32_t n) {
  return FrameMetadata{1000 + n, n, std::vector<std::uint8_t>{static_cast<std::uint8_t>(n), 0, 0, 1, 0xee}};
}

// A video call through the binding's source, RTP objects and packet-trailer handlers,
// with a cryptor on each side.
struct EncryptedSourceCall {
  explicit EncryptedSourceCall(const std::string& codec)
      : keys(key_provider_with_shared_key(default_key_provider_options(), bytes_of("media key"))),
        far_keys(key_provider_with_shared_key(default_key_provider_options(), bytes_of("media key"))) {
    track = native_of(pair.factory).CreateVideoTrack(create_random_id(), handle_of(source).get());
    auto added =
        peer_connection_add_transceiver(pair.a, track_from_native(track), {RtpTransceiverDirection::SendOnly, {}, {}});
    EXPECT_TRUE(added.has_value());
    transceiver.emplace(*added);
    prefer_codec(*NativeDoor::handle(*transceiver), native_of(pair.factory), cricket::MEDIA_TYPE_VIDEO, codec);
    // One handler is shared by the source, which is given the metadata with each frame, and the
    // sender's cryptor, which handles the encoded frame. Separate handlers would leave the two
    // without a common place to match them.
    send_trailer.emplace(PacketTrailerHandler::for_sender(transceiver->sender()));
    source.set_packet_trailer_handler(*send_trailer);
    sender.emplace(
        frame_cryptor_new_for_sender(pair.factory, "ana", EncryptionAlgorithm::AesGcm, transceiver->sender(), keys));
    sender->set_packet_trailer_handler(*send_trailer);
    sender->set_state_handler(sender_states.handler());
    // Registered before connect() negotiates, as that is when the track event is raised. The
    // callback captures this, so the object must not move.
    pair.b.set_on_track([this](TrackEvent e) { tracks.push(std::move(e)); });
  }

  // The receiving half can be built only from the track event, so this waits for it after
  // negotiation. The remote track and the decryptor then share one trailer handler, mirroring the
  // sending side. A missing event or a track that is not video gives false.
  bool connect() {
    if (!pair.negotiate()) return false;
    if (!tracks.wait_for_count(1)) return false;
    TrackEvent e = tracks.items().front();
    receiver.emplace(e.receiver);
    if (e.track.video() == nullptr) return false;
    remote.emplace(*e.track.video());
    PacketTrailerHandler recv_trailer = PacketTrailerHandler::for_receiver(*receiver);
    remote->set_packet_trailer_handler(recv_trailer);
    decryptor.emplace(
        frame_cryptor_new_for_receiver(pair.factory, "ana", EncryptionAlgorithm::AesGcm, *receiver, far_keys));
    decryptor->set_packet_trailer_handler(recv_trailer);
    decryptor->set_state_handler(receiver_states.handler());
    return pair.wait_connected();
  }

  LoopbackPair pair;
  KeyProvider keys;
  KeyProvider far_keys;
  NativeVideoSource source{{kWidth, kHeight}, false};
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  std::optional<RtpTransceiver> transceiver;
  std::optional<PacketTrailerHandler> send_trailer;
  std::optional<FrameCryptor> sender;
  EventLog<TrackEvent> tracks;
  std::optional<RtpReceiver> receiver;
  std::optional<RtcVideoTrack> remote;
  std::optional<FrameCryptor> decryptor;
  StateLog sender_states;
  StateLog receiver_states;
};

// Frames decode (they reach the stream) and carry the metadata pushed with them.
void expect_frames_with_metadata(NativeVideoStream& stream, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
  int with_metadata = 0, frames = 0;
  while (std::chrono::steady_clock::now() < deadline && with_metadata < wanted) {
    // A single wait lasts at most a second, so the deadline is checked regularly even when no
    // frames come; the total can overrun it by about that much.
    auto frame = stream.wait_next(std::chrono::seconds(1));
    if (!frame) continue;
    ++frames;
    if (!frame->frame_metadata || !frame->frame_metadata->frame_id) continue;
    const std::uint32_t n = *frame->frame_metadata->frame_id;
    EXPECT_EQ(*frame->frame_metadata, metadata_of(n));
    ++with_metadata;
  }
  // The arrival count tells two failures apart: zero means nothing was decoded, a larger number
  // means that frames came through without their metadata.
  EXPECT_GE(with_metadata, wanted) << frames << " frames arrived";
}

struct SourceCase {
  const char* codec;
  bool preencoded;
};

class EncryptedSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(EncryptedSource, FramesDecodeWithTheirMetadata) {
  const SourceCase c = GetParam();
  EncryptedSourceCall call(c.codec);
  ASSERT_TRUE(call.connect());
  NativeVideoStream stream(*call.remote, 1);
  // Stays empty in the raw cases, where the pusher has no encoded units to send.
  std::vector<EncodedUnit> units;
  const bool h264 = std::string(c.codec) == "H264";
  if (c.preencoded) {
    units = pre_encode(c.codec, 60);
    // An empty list would make the pusher run as in a raw case, and the pre-encoded path would
    // seem to pass untested.
    ASSERT_FALSE(units.empty());
    if (h264)
      for (auto& u : units) u = reshape_like_hardware(u);
  }
  Pusher pusher(call.source, units, h264 ? EncodedVideoCodec::H264 : EncodedVideoCodec::VP8, metadata_of);
  expect_frames_with_metadata(stream, 10);
  EXPECT_TRUE(call.receiver_states.seen(FrameCryptionState::Ok));
  EXPECT_FALSE(call.receiver_states.seen(FrameCryptionState::DecryptionFailed));
}

// Dropping the call (factory, connections, tracks, trailer handlers and cryptors) frees
// the key rings: nothing in a sender's or receiver's chain keeps that sender or receiver.
TEST(EncryptedSourceLifetime, KeyRingsGoWithTheCall) {
  // Weak pointers watch the rings without keeping them alive. They are declared outside the block
  // so that they outlast the call.
  std::weak_ptr<KeyRing> send_ring, receive_ring;
  {
    EncryptedSourceCall call("VP8");
    send_ring = call.keys.handle;
    receive_ring = call.far_keys.handle;
    ASSERT_TRUE(call.connect());
    NativeVideoStream stream(*call.remote, 1);
    Pusher pusher(call.source, {}, EncodedVideoCodec::VP8, metadata_of);
    // Media has to flow first, so that the chains and trailer handlers have really been in use
    // when they are torn down.
    expect_frames_with_metadata(stream, 3);
  }
  // A single strong reference left over, for example from a cycle between a chain and its sender,
  // would keep the ring alive and make this false.
  EXPECT_TRUE(send_ring.expired());
  EXPECT_TRUE(receive_ring.expired());
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncryptedSource,
                         ::testing::Values(SourceCase{"VP8", false}, SourceCase{"H264", false},
                                           SourceCase{"H264", true}, SourceCase{"VP8", true}),
                         [](const auto& info) {
                           // Test name suffixes must be unique and limited to letters, digits and
                           // underscores. The ending separates cases that share a codec, such as
                           // H264_raw and H264_preencoded.
                           return std::string(info.param.codec) + (info.param.preencoded ? "_preencoded" : "_raw");
                         });

}  // namespace
}  // namespace vokari::media
