/*
 * Exercises video and audio streams, audio sources and track wrappers against fake tracks, and in
 * one case against a track made by the library's own factory. Frames enter through a fake track's
 * deliver() or a source's capture_frame(), go through the stream's sink into its queue, and leave
 * by try_take(), wait_next(), next() or rt::select. The far end is checked for order, content,
 * drop counts and logged warnings, and the track for sinks left behind. LogCapture objects are set
 * up before the stream they watch, and threads are joined before the plain vectors they fill are
 * read.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

#include "api/video/i420_buffer.h"
#include "pc/media_stream.h"
#include "media/audio/audio_stream.h"
#include "media/factory/factory.h"
#include "media/factory/local_tracks.h"
#include "media/video/video_source.h"
#include "media/factory/native.h"
#include "media/video/video_stream.h"
#include "tests/media/fake_frame.h"
#include "tests/support/fake_tracks.h"
#include "utils/async/queue.h"
#include "utils/log.h"

namespace vokari::media {
namespace {

using testkit::FakeAudioTrack;
using testkit::FakeVideoTrack;

// Collects the warnings of one logger.
class LogCapture {
 public:
  // Adds its own sink beside those the logger already has, so normal output goes on. The ring
  // keeps the last 1000 messages. spdlog does not lock the sink list, so build and destroy a
  // capture only while no other thread logs to this logger.
  explicit LogCapture(const std::string& logger)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), logger_(log::logger(logger)) {
    // Only the message text, without time, level or logger name, so that tests can compare whole
    // lines.
    sink_->set_pattern("%v");
    logger_.sinks().push_back(sink_);
  }
  // Finds its sink by pointer, so other sinks stay. Without this the logger, which outlives the
  // capture, would go on collecting into it and pass each later message to one more sink per test.
  ~LogCapture() { std::erase(logger_.sinks(), sink_); }
  std::vector<std::string> lines() {
    auto out = sink_->last_formatted();
    // The formatter ends each message with the platform's line ending, "\n" or "\r\n"; both are
    // cut off here.
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::logger& logger_;
};

// The width serves as the frame's identity in these tests. It also sets the capture time: width 2
// gives 1002 us, which the metadata test checks. The pixels are left unset, so no test may compare
// them.
webrtc::VideoFrame frame_of_width(int width, uint32_t rtp_timestamp = 0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(webrtc::I420Buffer::Create(width, 2))
      .set_timestamp_us(1000 + width)
      .set_timestamp_rtp(rtp_timestamp)
      .set_rotation(webrtc::kVideoRotation_90)
      .build();
}

TEST(VideoStream, QueuePoliciesAndDropCounts) {
  // One queue setting and what is left of the frames 2, 4, 6 when nobody reads while they arrive.
  // With size 1, frame 4 pushes out 2 and then 6 pushes out 4, which leaves {6} and two drops. No
  // size and size 0 both mean an unbounded queue.
  struct Case {
    std::optional<uint32_t> queue_size;
    std::vector<uint32_t> expect;  // widths polled after frames 2, 4, 6 arrived
    uint64_t dropped;
  };
  const Case cases[] = {
      {std::nullopt, {2, 4, 6}, 0},
      {0, {2, 4, 6}, 0},
      {1, {6}, 2},     // latest frame only
      {2, {4, 6}, 1},  // ring of two
  };
  // One track serves all cases, so a sink left over from an earlier stream would show in the check
  // after the loop.
  auto track = rtc::make_ref_counted<FakeVideoTrack>();
  for (const Case& c : cases) {
    LogCapture log("libwebrtc::imp::video_stream");
    NativeVideoStream stream(video_track_from_native(track), c.queue_size);
    for (int w : {2, 4, 6}) track->deliver(frame_of_width(w));
    std::vector<uint32_t> got;
    // The result is an optional within an optional: the outer one is empty when nothing is queued
    // yet, the inner one when the stream has ended. The loop stops on either, so the second
    // dereference is reached only with a frame.
    for (auto t = stream.try_take(); t && *t; t = stream.try_take()) got.push_back((*t)->buffer->width());
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(stream.dropped(), c.dropped);
    const auto lines = log.lines();
    // Size 1 drops two frames but logs one line, as the second drop falls between the first and
    // the hundredth. Hence the text says 1 even where dropped() is 2.
    EXPECT_EQ(lines.size(), c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_EQ(lines[0], "native video stream queue overflow; dropped 1 queued frames");
    }
  }
  EXPECT_TRUE(track->sinks.empty()) << "every stream detached its sink when it went";
}

TEST(VideoStream, WarnsOnTheFirstAndEveryHundredthDrop) {
  auto track = rtc::make_ref_counted<FakeVideoTrack>();
  LogCapture log("libwebrtc::imp::video_stream");
  NativeVideoStream stream(video_track_from_native(track), 1);
  // The first frame fills the ring of one and each of the other 201 pushes out its predecessor.
  // Warnings come at drops 1, 100 and 200, and the number in the text is the running total, not
  // the drops since the last warning.
  for (int i = 0; i < 202; ++i) track->deliver(frame_of_width(2));
  EXPECT_EQ(stream.dropped(), 201u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "native video stream queue overflow; dropped 100 queued frames");
  EXPECT_EQ(lines[2], "native video stream queue overflow; dropped 200 queued frames");
}

TEST(VideoStream, FramesCarryRotationTimestampAndTrailerMetadata) {
  auto track = rtc::make_ref_counted<FakeVideoTrack>();
  RtcVideoTrack wrapped = video_track_from_native(track);
  PacketTrailerHandler handler = PacketTrailerHandler::detached(FrameDirection::Receive);
  std::vector<FrameTimingRecord> timings;
  handler.set_receive_callback([&](const FrameTimingRecord& r) { timings.push_back(r); });
  wrapped.set_packet_trailer_handler(handler);
  RtcVideoTrack copy = wrapped;
  EXPECT_TRUE(copy.packet_trailer_handler().has_value()) << "copies share the cell";
  // The handler belongs to the wrapper and its copies, not to the native track: wrapping the same
  // track anew gives a wrapper without one.
  EXPECT_FALSE(video_track_from_native(track).packet_trailer_handler().has_value());

  // A received frame whose trailer said: user timestamp 0, frame id 5, no payload.
  std::vector<uint8_t> data = {1};
  append_trailer(data, {true, 0, 5, {}});
  testkit::FakeFrame arriving(data, 777);
  // Runs before the frame is delivered, because the handler has to know the metadata by the time
  // the stream asks for it. The link between the two is the RTP timestamp: the arriving data and
  // the first delivered frame both carry 777. The second carries 778 and so gets no metadata.
  handler.chain()->run_stages(arriving);

  NativeVideoStream stream(copy, std::nullopt);
  track->deliver(frame_of_width(2, 777));
  track->deliver(frame_of_width(4, 778));
  auto taken = stream.try_take();
  ASSERT_TRUE(taken && *taken);
  auto first = std::move(**taken);
  EXPECT_EQ(first.rotation, VideoRotation::Rotation90);
  EXPECT_EQ(first.timestamp_us, 1002);
  ASSERT_TRUE(first.frame_metadata.has_value());
  // A user timestamp of 0 and an empty payload come back as absent values, not as 0 or an empty
  // list; only the frame id 5 remains.
  EXPECT_EQ(*first.frame_metadata, (FrameMetadata{std::nullopt, 5u, std::nullopt}));
  taken = stream.try_take();
  ASSERT_TRUE(taken && *taken);
  auto second = std::move(**taken);
  EXPECT_FALSE(second.frame_metadata.has_value());
  ASSERT_FALSE(timings.empty());
  EXPECT_EQ(timings.back().stage, 2);
  EXPECT_EQ(timings.back().frame_id, 5u);
}

TEST(VideoStream, WakesItsWaiterAndEndsOnClose) {
  auto track = rtc::make_ref_counted<FakeVideoTrack>();
  NativeVideoStream stream(video_track_from_native(track), 1);
  boost::asio::io_context io;
  int woken = 0;
  auto waiter = std::make_shared<rt::detail::Waiter>();
  // The handler is bound to io, which no thread runs here. io.poll() below runs what the wake has
  // queued, so the plain counter needs no lock.
  waiter->arm(boost::asio::bind_executor(io, [&](rt::error_code) { ++woken; }));
  EXPECT_FALSE(stream.try_take().has_value()) << "nothing there yet";
  // Subscribing comes after try_take() has found nothing. The waiter is used up by its first wake,
  // so the second frame adds none.
  stream.subscribe(waiter);
  track->deliver(frame_of_width(2));
  track->deliver(frame_of_width(4));
  io.poll();
  EXPECT_EQ(woken, 1) << "the subscribed waiter is woken once";
  stream.unsubscribe(waiter.get());
  // Frame 4 is still in the ring at this point. Closing discards it, so the next try_take()
  // reports the end and not that frame.
  stream.close();
  auto end = stream.try_take();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value()) << "queued frames are gone after close";
  EXPECT_TRUE(track->sinks.empty());
  stream.close();  // harmless

  NativeVideoStream waiting(video_track_from_native(track), std::nullopt);
  bool ended = false;
  std::thread reader([&] { ended = !waiting.wait_next(std::chrono::seconds(30)).has_value(); });
  // Gives the reader time to block in wait_next(), so that close() has to wake it from another
  // thread. Should the reader start late, it meets a closed stream and gets the same empty result.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waiting.close();
  reader.join();
  EXPECT_TRUE(ended);
}

// A task waits on a stream; the stream is closed and released before the task runs again.
// The task then ends its wait with the end of the stream without touching the released
// stream (under AddressSanitizer a touch is a heap-use-after-free).
template <class Stream>
boost::asio::awaitable<bool> ends_without_frame(Stream& stream) {
  // The stream is used only up to the co_await. When the task resumes, the reference points to a
  // destroyed object, so the code after the wait may look only at the frame it was given.
  auto next = stream.next();
  auto frame = co_await std::move(next);
  co_return !frame.has_value();
}

template <class Stream>
boost::asio::awaitable<bool> select_ends_without_frame(Stream& stream, rt::WatchReceiver<bool>& close) {
  auto chosen = rt::select(stream, close);
  auto got = co_await std::move(chosen);
  // Index 0 is the stream's branch and index 1 the close signal's. The signal is never sent in
  // this test, so the wait can end only through the stream, with an empty frame.
  co_return got.index() == 0 && !std::get<0>(got).has_value();
}

template <class Stream, class Wait>
void wait_then_release(std::unique_ptr<Stream> stream, Wait wait) {
  // Everything runs on the calling thread, which fixes the order: poll() takes the task to its
  // first wait, close() and reset() happen while it is suspended, and only run() lets it resume.
  // Running io between close() and reset() would let the task finish while the stream still
  // exists. The unfinished task counts as work, so poll() does not stop the context and run()
  // needs no restart() first.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, wait(*stream), boost::asio::use_future);
  io.poll();  // the task now waits on the stream
  ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  stream->close();
  stream.reset();
  io.run();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(done.get()) << "the wait ends with the end of the stream";
}

TEST(StreamWaits, EndCleanlyWhenTheStreamIsClosedAndReleased) {
  auto video = rtc::make_ref_counted<FakeVideoTrack>();
  wait_then_release(std::make_unique<NativeVideoStream>(video_track_from_native(video), 1),
                    [](NativeVideoStream& s) { return ends_without_frame(s); });
  // Both ends stay in scope until the test ends, since the waiting task holds the receiver by
  // reference.
  auto [close_tx, close_rx] = rt::make_watch(false);
  wait_then_release(std::make_unique<NativeVideoStream>(video_track_from_native(video), std::nullopt),
                    [&close_rx](NativeVideoStream& s) { return select_ends_without_frame(s, close_rx); });
  auto audio = rtc::make_ref_counted<FakeAudioTrack>();
  wait_then_release(std::make_unique<NativeAudioStream>(audio_track_from_native(audio), 48000, 1, 3),
                    [](NativeAudioStream& s) { return ends_without_frame(s); });
  EXPECT_TRUE(video->sinks.empty());
  EXPECT_TRUE(audio->sinks.empty());
}

// The library's own track: closing a stream twice and then letting it go (its destructor
// closes again) removes the sink once; the track would stop the program on a second
// removal.
TEST(VideoStream, ClosedTwiceAndReleasedOnALibraryTrack) {
  auto factory = PeerConnectionFactory::create();
  NativeVideoSource source({64, 48}, false);
  RtcVideoTrack track = create_video_track(factory, "pista", source);
  {
    NativeVideoStream stream(track, 1);
    ASSERT_TRUE(source.capture_frame(
        I420VideoFrame{VideoRotation::Rotation0, 1000, std::nullopt, I420Buffer::create(4, 2, 4, 2, 2)}));
    stream.close();
    stream.close();
    auto end = stream.try_take();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  {
    // The destructor alone has to take the sink off here; above, it ran after two explicit closes
    // and had nothing left to remove.
    NativeVideoStream released_open(track, std::nullopt);  // released without a close of its own
  }
  NativeVideoStream again(track, 1);  // the track still takes sinks
  again.close();
}

// Interleaved samples, with the same value on each channel. `offset` is the index of the first
// frame within the whole tone: blocks of 160 made with offsets 0, 160, 320 join without a jump in
// phase.
std::vector<int16_t> tone(int rate, int channels, int frames, double hz, int offset) {
  std::vector<int16_t> out(frames * channels);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * (offset + f) / rate));
  return out;
}

TEST(AudioStream, ConvertsToTheRateAndChannelsAsked) {
  auto track = rtc::make_ref_counted<FakeAudioTrack>();
  NativeAudioStream stream(audio_track_from_native(track), 48000, 2, std::nullopt);
  for (int i = 0; i < 5; ++i) {
    // 160 frames at 16 kHz last 10 ms, which is 480 frames at 48 kHz and, with two channels, 960
    // values. Values 100 and 101 are the left and right sample of frame 50.
    auto mono = tone(16000, 1, 160, 440, i * 160);
    track->deliver(mono.data(), 16000, 1, 160);
  }
  for (int i = 0; i < 5; ++i) {
    auto f = stream.wait_next(std::chrono::seconds(1));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sample_rate, 48000u);
    EXPECT_EQ(f->num_channels, 2u);
    EXPECT_EQ(f->samples_per_channel, 480u);
    EXPECT_EQ(f->data.size(), 960u);
    EXPECT_EQ(f->data[100], f->data[101]) << "both channels carry the mono signal";
  }
  // Stereo to mono averages.
  NativeAudioStream mono(audio_track_from_native(track), 48000, 1, 0);
  // Two left/right pairs of 100 and 300, each averaging (100 + 300) / 2 = 200. The rate is already
  // the one asked for, so no resampling blurs the exact values.
  std::vector<int16_t> lr = {100, 300, 100, 300};
  track->deliver(lr.data(), 48000, 2, 2);
  auto f = mono.wait_next(std::chrono::seconds(1));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data, (std::vector<int16_t>{200, 200}));
}

TEST(AudioStream, BoundedKeepsTheNewestFramesAndNeverLosesAfterARead) {
  auto track = rtc::make_ref_counted<FakeAudioTrack>();
  LogCapture log("media.audio_stream");
  NativeAudioStream stream(audio_track_from_native(track), 48000, 1, 3);
  // Each frame is filled with its own number, so its first sample tells which one it is. A ring of
  // three that gets five frames loses 1 and 2 and keeps 3, 4, 5.
  for (int16_t i = 1; i <= 5; ++i) {
    std::vector<int16_t> f(480, i);
    track->deliver(f.data(), 48000, 1, 480);
  }
  EXPECT_EQ(stream.dropped(), 2u);
  std::vector<int16_t> got;
  while (auto f = stream.wait_next(std::chrono::milliseconds(0))) got.push_back(f->data[0]);
  EXPECT_EQ(got, (std::vector<int16_t>{3, 4, 5}));
  EXPECT_EQ(log.lines().size(), 1u);
  // A frame arriving right after the reader emptied the ring is stored, not dropped.
  std::vector<int16_t> f(480, 9);
  track->deliver(f.data(), 48000, 1, 480);
  auto next = stream.wait_next(std::chrono::seconds(1));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->data[0], 9);
}

// The same while a reader empties the ring on another thread as frames arrive, in bursts
// of three into a ring of two that starts empty: a frame may only be dropped for a newer
// one, so the last two of every burst are always read, and every frame is either read or
// counted as dropped.
TEST(AudioStream, BoundedRingWithAConcurrentReaderLosesNothingUncounted) {
  auto track = rtc::make_ref_counted<FakeAudioTrack>();
  LogCapture log("media.audio_stream");  // the drop warnings stay here
  NativeAudioStream stream(audio_track_from_native(track), 48000, 1, 2);
  constexpr int kBursts = 1000;
  std::atomic<bool> delivered{false};
  std::atomic<int> empty_polls{0};
  std::vector<int> read;
  std::thread reader([&] {
    for (;;) {
      // Read before the ring is emptied, not after. If it is already true, every frame has been
      // delivered and the pass that follows gets the last of them. Read afterwards, it could turn
      // true just after the ring was found empty, and the final burst would be left behind.
      const bool last_round = delivered.load();
      while (auto f = stream.wait_next(std::chrono::milliseconds(0))) read.push_back(f->data[0] + 32768 * f->data[1]);
      ++empty_polls;
      if (last_round) return;
    }
  });
  std::vector<int16_t> frame(480);
  for (int n = 1; n <= 3 * kBursts; ++n) {
    // A sample holds at most 32767, so the frame number is split over two samples and the reader
    // joins them again: 3000 travels as 3000 and 0, 32768 would travel as 0 and 1. This relies on
    // samples passing unchanged, which holds as rate and channels match the stream's.
    frame[0] = static_cast<int16_t>(n % 32768);
    frame[1] = static_cast<int16_t>(n / 32768);
    track->deliver(frame.data(), 48000, 1, 480);
    if (n % 3 == 0) {  // let the reader empty the ring before the next burst
      // One more pass is not enough: the reader may have found the ring empty just before this
      // burst and not yet have counted that pass. The second pass counted from here must have
      // begun after the burst was delivered, so it leaves the ring empty.
      const int seen = empty_polls.load();
      while (empty_polls.load() < seen + 2) std::this_thread::yield();
    }
  }
  // Set only after the last wait above, as the reader leaves once it sees this and the producer
  // would then wait for passes that never come.
  delivered = true;
  reader.join();
  EXPECT_EQ(read.size() + stream.dropped(), static_cast<std::size_t>(3 * kBursts));
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
  EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << "no frame read twice";
  // Burst b holds frames 3b-2, 3b-1 and 3b. Into an empty ring of two, only the first can be
  // pushed out: of 4, 5, 6 the reader must see 5 and 6. The binary search depends on the sorted
  // order checked above.
  int lost = 0;
  for (int burst = 1; burst <= kBursts; ++burst)
    for (int n : {3 * burst - 1, 3 * burst}) lost += !std::binary_search(read.begin(), read.end(), n);
  EXPECT_EQ(lost, 0) << "frames dropped with no newer frame to make room for";
}

TEST(AudioStream, DroppingTheStreamDetachesItsSink) {
  auto track = rtc::make_ref_counted<FakeAudioTrack>();
  {
    NativeAudioStream stream(audio_track_from_native(track), 48000, 2, 50);
    EXPECT_EQ(track->sinks.size(), 1u);
  }
  EXPECT_TRUE(track->sinks.empty());
}

TEST(AudioSource, TenMillisecondRuleAndItsTexts) {
  NativeAudioSource mono({}, 48000, 1, 0);
  NativeAudioSource stereo({}, 48000, 2, 0);
  std::vector<int16_t> s480(480), s479(479), s960(960), s961(961);
  EXPECT_TRUE(mono.capture_frame({s480, 48000, 1, 480}).has_value());
  struct Case {
    NativeAudioSource* source;
    std::vector<int16_t>* data;
    uint32_t rate;
    uint32_t channels;
    const char* message;
  };
  // The cases pass 0 as samples per channel, yet the messages name 479 and 960: the count comes
  // from the data's length. 480 is 10 ms at 48 kHz. 961 values over two channels would round down
  // to a correct 480, so the divisibility check is what catches the odd one.
  const Case cases[] = {
      {&mono, &s479, 48000, 1, "direct capture requires 10ms frames: got 479 frames, expected 480"},
      {&mono, &s960, 48000, 1, "direct capture requires 10ms frames: got 960 frames, expected 480"},
      {&stereo, &s961, 48000, 2, "frame.data length not divisible by channel count"},
      {&mono, &s480, 44100, 1, "sample_rate and num_channels don't match"},
      {&mono, &s480, 48000, 2, "sample_rate and num_channels don't match"},
  };
  for (const Case& c : cases) {
    auto r = c.source->capture_frame({*c.data, c.rate, c.channels, 0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_type, RtcErrorType::InvalidState);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(AudioSource, DeliversPushedFramesToItsSinks) {
  NativeAudioSource source({}, 48000, 2, 0);
  auto track = rtc::make_ref_counted<FakeAudioTrack>();
  NativeAudioStream stream(audio_track_from_native(track), 48000, 2, std::nullopt);
  // Attaches the stream's sink straight to the source; the fake track only serves to construct the
  // stream and delivers nothing. The stream is destroyed before the source and knows only its
  // track, so the sink has to be removed from the source by hand.
  handle_of(source)->AddSink(&sink_of(stream));
  auto t = tone(48000, 2, 480, 440, 0);
  ASSERT_TRUE(source.capture_frame({t, 48000, 2, 480}).has_value());
  auto f = stream.wait_next(std::chrono::seconds(1));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data, t);
  handle_of(source)->RemoveSink(&sink_of(stream));

  // Buffered mode takes any whole number of sample groups and delivers 10 ms frames.
  NativeAudioSource buffered({}, 48000, 1, 100);
  handle_of(buffered)->AddSink(&sink_of(stream));
  // The first 300 samples are short of the 480 in a 10 ms frame, so nothing comes out. The second
  // push makes 600: one frame goes out and 120 samples stay behind. The source is mono and the
  // stream stereo, but the count checked is per channel.
  std::vector<int16_t> part(300);
  ASSERT_TRUE(buffered.capture_frame({part, 48000, 1, 300}).has_value());
  EXPECT_FALSE(stream.wait_next(std::chrono::milliseconds(0)).has_value());
  ASSERT_TRUE(buffered.capture_frame({part, 48000, 1, 300}).has_value());
  auto g = stream.wait_next(std::chrono::seconds(1));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->samples_per_channel, 480u);
  handle_of(buffered)->RemoveSink(&sink_of(stream));
}

// Copies of a buffered source share one remainder: pushes from two copies on two threads
// deliver every whole frame once (the remainder was changed by both without a lock).
TEST(AudioSource, CopiesPushingFromTwoThreadsShareOneRemainder) {
  // Counts only blocks of exactly 480 frames, so a torn or short delivery shows up as a missing
  // one. The counter is atomic because pushes come from two threads.
  struct CountingSink : webrtc::AudioTrackSinkInterface {
    void OnData(const void*, int, int, size_t, size_t frames) override {
      if (frames == 480) ++whole;
    }
    std::atomic<int> whole{0};
  } sink;
  NativeAudioSource source({}, 48000, 1, 100);
  NativeAudioSource copy = source;
  // Added through one copy only, yet it has to receive what both push, since the copies stand for
  // the same source.
  handle_of(source)->AddSink(&sink);
  constexpr int kPushes = 20000;  // per thread, 300 samples each: 25,000 frames of 480 in all
  auto push = [](NativeAudioSource& s) {
    std::vector<int16_t> part(300, 1);
    for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(s.capture_frame({part, 48000, 1, 300}).has_value());
  };
  std::thread first([&] { push(source); });
  std::thread second([&] { push(copy); });
  first.join();
  second.join();
  handle_of(source)->RemoveSink(&sink);
  // 2 * 20000 * 300 = 12,000,000 samples make exactly 25,000 frames with nothing left over, so one
  // lost or doubled remainder changes the count.
  EXPECT_EQ(sink.whole.load(), 2 * kPushes * 300 / 480);
}

}  // namespace
}  // namespace vokari::media

namespace vokari::media {
namespace {

TEST(Tracks, WrapByKindAndReadLive) {
  auto video = rtc::make_ref_counted<FakeVideoTrack>();
  MediaStreamTrack v = track_from_native(video);
  ASSERT_NE(v.video(), nullptr);
  EXPECT_EQ(v.debug_string(), R"(Video(RtcVideoTrack { id: "pista", enabled: true, state: Live }))");
  v.set_enabled(false);
  EXPECT_FALSE(v.enabled());
  // Changed on the fake itself, behind the wrapper, to show that state() asks the native track
  // each time and keeps no copy.
  video->state_ = webrtc::MediaStreamTrackInterface::kEnded;
  EXPECT_EQ(v.state(), TrackState::Ended);
  auto audio = rtc::make_ref_counted<FakeAudioTrack>();
  MediaStreamTrack a = track_from_native(audio);
  ASSERT_NE(a.audio(), nullptr);
  EXPECT_EQ(a.id(), "pista");
}

TEST(TracksDeathTest, UnknownKindStops) {
  // A video track that reports its kind as "Audio". The library's own kinds are lower case, so the
  // capital is enough to make it unknown.
  struct Odd : testkit::FakeTrackBase<webrtc::VideoTrackInterface> {
    Odd() : FakeTrackBase("Audio") {}
    webrtc::VideoTrackSourceInterface* GetSource() const override { return nullptr; }
    void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*, const rtc::VideoSinkWants&) override {}
    void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*) override {}
  };
  auto odd = rtc::make_ref_counted<Odd>();
  EXPECT_DEATH(track_from_native(odd), "unknown track kind");
}

TEST(Tracks, MediaStreamListsItsTracks) {
  auto stream = webrtc::MediaStream::Create("corriente");
  stream->AddTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>(rtc::make_ref_counted<FakeAudioTrack>()));
  MediaStream wrapped = media_stream_from_native(stream);
  EXPECT_EQ(wrapped.id(), "corriente");
  EXPECT_EQ(wrapped.audio_tracks().size(), 1u);
  EXPECT_TRUE(wrapped.video_tracks().empty());
  EXPECT_EQ(
      wrapped.debug_string(),
      R"(MediaStream { id: "corriente", audio_tracks: [RtcAudioTrack { id: "pista", enabled: true, state: Live }], video_tracks: [] })");
}

}  // namespace
}  // namespace vokari::media

namespace vokari::media {
namespace {

// A task waits on a stream's frames and a close signal with one select, as the engine's
// media tasks do; another awaits a stream until its end.
TEST(StreamsAsync, ATaskSelectsBetweenFramesAndACloseSignal) {
  namespace asio = boost::asio;
  auto video_track = rtc::make_ref_counted<FakeVideoTrack>();
  auto audio_track = rtc::make_ref_counted<FakeAudioTrack>();
  NativeVideoStream video(video_track_from_native(video_track), 1);
  NativeAudioStream audio(audio_track_from_native(audio_track), 48000, 1, 10);
  auto [close_tx, close_rx] = rt::make_watch(false);
  asio::io_context io;
  std::vector<uint32_t> widths;
  std::vector<std::size_t> sizes;
  bool close_seen = false, audio_ended = false;
  // Set on the runner thread and polled by the test thread, hence atomic. The vectors and the two
  // plain flags are touched only by the tasks until runner.join().
  std::atomic<bool> got_video{false}, got_audio{false};
  // The task has its own copy of the receiver, while the streams are captured by reference and
  // must outlive it. co_spawn keeps the closure alive as long as the coroutine runs.
  auto video_done = asio::co_spawn(
      io,
      [&, close_rx = close_rx]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rt::select(video, close_rx);
          if (r.index() == 1) {
            close_seen = true;
            co_return;
          }
          auto& frame = std::get<0>(r);
          if (!frame) co_return;
          widths.push_back(frame->buffer->width());
          got_video = true;
        }
      },
      asio::use_future);
  auto audio_done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto f = co_await audio.next()) {
          sizes.push_back(f->data.size());
          got_audio = true;
        }
        audio_ended = true;
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });

  // Frames come from a thread of their own, as from the media library.
  std::thread producer([&] {
    std::vector<int16_t> samples(480, 1);
    audio_track->deliver(samples.data(), 48000, 1, 480);
    video_track->deliver(frame_of_width(2));
  });
  producer.join();
  // Both frames are taken before the close signal and the stream's close go out.
  for (int i = 0; i < 3000 && !(got_video && got_audio); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close_tx.send(true);
  audio.close();
  ASSERT_EQ(video_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(audio_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // run() returns once both tasks are done, so this join ends promptly and makes their results
  // readable from here.
  runner.join();
  EXPECT_EQ(widths, std::vector<uint32_t>{2});
  EXPECT_TRUE(close_seen);
  EXPECT_EQ(sizes, std::vector<std::size_t>{480});
  EXPECT_TRUE(audio_ended) << "close ends a waiting task's stream";
}

}  // namespace
}  // namespace vokari::media
