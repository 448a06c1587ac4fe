#pragma once
// The data relay of the test media server as the file benchmark compares a file against:
// one engine publishing file-sized chunks to another through the server, raw (no call, no
// encryption, no file). With `voice`, each engine first publishes a voice track the way a
// call's media room does (same options, a source that is never fed, as in a silent call),
// so that the media library runs the same send path for data as it does in the call;
// without it the connections carry data only.
//
// The engines' events are read by tasks that wait for them, so the relay keeps no thread
// busy while the file beside it is timed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "bench/rtc/arrivals.h"
#include "bench/rtc/block.h"
#include "bench/rtc/relay_throughput.h"
#include "media/audio/audio_stream.h"
#include "media/peer/peer_connection_rtp.h"
#include "room/engine_adapter.h"
#include "room/options.h"
#include "room/publish.h"
#include "room/track/track.h"
#include "rtc_engine/engine.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"
#include "utils/async/wait.h"

namespace vokari::bench {

class EnginesRelay {
 public:
  // Two engines in a fresh room of `server`, on two peer connections each, as the call's
  // media room runs them; with `voice` each publishes a silent voice track. `error()` says
  // what failed.
  EnginesRelay(testkit::MediaServerProcess& server, bool voice) {
    const std::string room = "sala-" + testkit::random_hex(8);
    auto connect = [&] {
      // The engine options of the call's media room: the others' tracks on a connection
      // of their own.
      room::RoomOptions call_room;
      call_room.single_pc_mode = false;
      call_room.hold_carried_data = true;
      call_room.rtc_configuration = media::testkit::host_only_config();
      const rtc_engine::EngineOptions options = room::engine_options_from(call_room);
      rtc_engine::SessionEnvironment env;
      env.signal.extra_ca_pem = {server.ca_pem()};
      return block(rtc_engine::engine_connect(server.url(), server.mint(room, testkit::random_hex(64)), options,
                                              nullptr, std::move(env)));
    };
    for (End* end : {&sender_, &receiver_}) {
      auto c = connect();
      if (!c) {
        error_ = "an engine did not connect";
        return;
      }
      end->engine = c->engine;
      end->reader =
          rt::spawn(pool_.get_executor(), read_events(std::move(c->events), stop_.subscribe(), end->seen), "lector");
    }
    packet_.mutable_user()->set_payload(std::string(kRelayChunk, 7));
    packet_.mutable_user()->set_topic("files");
    if (!voice) return;
    for (End* end : {&sender_, &receiver_}) {
      end->source.emplace(media::AudioSourceOptions{}, 48'000, 1, 0);
      end->voice = room::create_local_audio_track("voz", *end->source);
      auto published = block(publish_voice(end->engine, *end->voice, clock_));
      if (auto* failed = std::get_if<std::string>(&published)) {
        error_ = "the voice track was not published: " + *failed;
        return;
      }
      end->transceiver = std::get<media::RtpTransceiver>(std::move(published));
    }
    // A source never fed sends no packet (nor does a silent call's), and the other engine
    // is offered no track that has sent none: what a call's connections carry is the
    // sender, in place once the publisher's offer gave it a media id.
    using Clock = std::chrono::steady_clock;
    for (End* end : {&sender_, &receiver_}) {
      for (const auto until = Clock::now() + std::chrono::seconds(30);
           !end->transceiver->mid() && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!end->transceiver->mid()) error_ = "the voice track was not negotiated";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answer settles
  }

  ~EnginesRelay() {
    try {
      // The readers answer the engines' events until the engines have closed.
      for (End* end : {&sender_, &receiver_})
        if (end->engine) close_engine(pool_, end->engine, kLimit);
      stop_.send(true);
      for (End* end : {&sender_, &receiver_}) {
        if (end->reader) (void)block(end->reader.join());
        end->engine.reset();
      }
    } catch (const std::exception&) {
      // An engine that does not close in time is left to the pool's end.
    }
    pool_.stop();
    pool_.join();
  }
  EnginesRelay(const EnginesRelay&) = delete;
  EnginesRelay& operator=(const EnginesRelay&) = delete;

  const std::string& error() const { return error_; }

  // Publishes `n` chunks and waits until all have arrived; false when one did not go or come.
  bool send(int n) {
    if (!error_.empty()) return false;
    if (!block(publish_reliable(sender_.engine, packet_, n))) return false;
    expected_ += static_cast<std::uint64_t>(n);
    return receiver_.seen->data.wait_for(expected_);
  }

 private:
  struct Seen {
    Arrivals data;  // data packets
  };
  struct End {
    std::shared_ptr<rtc_engine::RtcEngine> engine;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    rt::JoinHandle<void> reader;
    std::optional<media::NativeAudioSource> source;
    std::optional<room::LocalAudioTrack> voice;
    std::optional<media::RtpTransceiver> transceiver;
  };

  // Counts one engine's data packets, answering the events that wait
  // for an answer, until its queue ends or the relay stops.
  static boost::asio::awaitable<void> read_events(rt::QueueReceiver<rtc_engine::EngineEvent> events,
                                                  rt::WatchReceiver<bool> stop, std::shared_ptr<Seen> seen) {
    for (;;) {
      auto next = co_await rt::select(events, stop);
      if (next.index() != 0) co_return;
      auto& item = std::get<0>(next);
      if (!item) co_return;
      std::visit(
          [&](auto& v) {
            using E = std::decay_t<decltype(v)>;
            if constexpr (requires { v.tx; }) v.tx.send({});
            if constexpr (std::is_same_v<E, rtc_engine::event::Data>) seen->data.add();
          },
          *item);
    }
  }

  // The voice track of a call's media room on `engine`: announced with the call's options
  // (its bit rate, discontinuous transmission, simulcast, the call's encryption), sent on a
  // send-only transceiver of the publisher, which then renegotiates. Its transceiver, or
  // what failed.
  static boost::asio::awaitable<std::variant<std::string, media::RtpTransceiver>> publish_voice(
      std::shared_ptr<rtc_engine::RtcEngine> engine, room::LocalAudioTrack track, rt::Clock& clock) {
    room::EngineAdapter link(engine);
    room::TrackPublishOptions options;
    options.audio_encoding = 64'000;
    options.dtx = true;
    options.red = true;
    options.simulcast = true;
    options.source = room::TrackSource::Microphone;
    std::vector<room::RtpEncodingParameters> encodings(1);
    std::expected<media::RtpTransceiver, room::RoomError> sender = std::unexpected(room::RoomError::internal(""));
    encodings[0].max_bitrate = static_cast<std::int64_t>(*options.audio_encoding);
    {
      auto current = co_await link.current_session();
      if (!current) co_return std::string("no session");
      room::SessionLink& session = *current->session;
      auto request =
          room::add_track_request(room::LocalTrack(track), options, room::EncryptionType::Gcm, 0, 0, encodings);
      auto record = session.add_pending_publication(request.cid());
      if (!record) co_return std::string("already announced");
      rarizur::SignalRequest signal;
      *signal.mutable_add_track() = std::move(request);
      session.send_request(std::move(signal));
      rt::Sleep deadline(clock, room::kPublishTimeout);
      auto outcome = co_await rt::select(*record, deadline);
      if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::string("no answer from the server");
      sender = room::add_publisher_sender(session, room::LocalTrack(track), encodings, options, {});
      if (!sender) co_return std::string("no sender");
    }
    co_await link.publisher_negotiation();
    co_return std::move(*sender);
  }

  static constexpr std::chrono::seconds kLimit{120};
  template <class T>
  T block(boost::asio::awaitable<T> a) {
    return bench::block(pool_, std::move(a), kLimit);
  }

  boost::asio::thread_pool pool_{4};
  std::optional<rt::SystemClock> clock_holder_;
  rt::SystemClock& clock_ = clock_holder_.emplace(pool_.get_executor());
  rt::WatchSender<bool> stop_ = rt::make_watch(false).first;
  End sender_, receiver_;
  rtc_engine::pb::DataPacket packet_;
  std::uint64_t expected_ = 0;
  std::string error_;
};

}  // namespace vokari::bench
