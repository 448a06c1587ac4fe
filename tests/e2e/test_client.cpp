/*
 * Drives one participant of a media room for the end-to-end tests, over real signalling and one or
 * two real peer connections. Joining connects, stores the join response and starts a thread that
 * answers the server's messages, while callbacks of the media library report candidates, tracks
 * and data. What arrives ends up in lists such as `tracks`, `data` and `responses`, which the
 * waiting methods and the tests look through. `mutex_` guards the client's shared state, and the
 * mutex of each connection keeps its negotiation steps from mixing. Publishing and sending need a
 * finished join, and closing takes everything down in a fixed order.
 */
#include "tests/e2e/test_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <api/media_stream_interface.h>
#include <api/rtp_transceiver_interface.h>

#include <cmath>
#include <future>

#include "media/factory/native.h"
#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::e2e {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using media::testkit::await_result;

auto& lg() { return log::logger("e2e"); }

// Runs a coroutine on the pool and waits for it; none when it does not finish in time.
template <class T>
std::optional<T> block(asio::thread_pool& pool, asio::awaitable<T> a, std::chrono::milliseconds limit = kWait) {
  auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
  // On a timeout the coroutine is not cancelled: it stays on the pool until it ends or the pool is
  // stopped. Dropping its future does not wait for it.
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}
// Tells only that the coroutine ended in time. The future is not read, so one that ended with an
// exception counts as finished too.
bool block(asio::thread_pool& pool, asio::awaitable<void> a, std::chrono::milliseconds limit = kWait) {
  auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
  return f.wait_for(limit) == std::future_status::ready;
}

template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = kWait) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still tests it once.
  return pred();
}

media::Bytes bytes_of(const std::string& s) { return media::Bytes(s.begin(), s.end()); }
std::string text_of(const media::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// --- audio ----------------------------------------------------------------------------

static media::RtcAudioTrack audio_of(const RemoteTrack& t) {
  // An audio listener can only be built on an audio track, so a video track or a missing one stops
  // the test program here rather than at a null pointer below.
  if (!t.track || t.track->audio() == nullptr) fault_stop("remote track is not audio");
  return *t.track->audio();
}

// Samples come as 48000 per second in one channel; `hear` relies on that rate to turn seconds into
// a number of samples.
AudioListener::AudioListener(const RemoteTrack& track) : stream_(audio_of(track), 48000, 1, std::nullopt) {}

// Loud means a root mean square above 1000 on the 16-bit scale. A sine with a peak of 2000 has
// about 1414 and is loud; one with a peak of 1200 has about 849 and is not. An empty frame is
// quiet, which also avoids dividing by zero.
bool AudioListener::is_loud(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return false;
  double energy = 0;
  for (auto s : samples) energy += double(s) * s;
  return std::sqrt(energy / double(samples.size())) > 1000;
}

// Collects up to `seconds` of sound, counted from the first loud frame: 1.0 asks for 48000
// samples. When the limit passes first, the result is shorter, or empty if nothing loud came, so
// callers check its size.
std::vector<std::int16_t> AudioListener::hear(double seconds, std::chrono::milliseconds limit) {
  const std::size_t wanted = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> heard;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (heard.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    // Waits in short turns so that the deadline is looked at even when no frame comes; the call
    // can overrun its limit by about half a second.
    auto f = stream_.wait_next(std::chrono::milliseconds(500));
    if (!f) continue;
    // Only the quiet before the first loud frame is skipped. Later quiet frames are kept, so gaps
    // in the sound remain in what the caller measures.
    if (heard.empty() && !is_loud(f->data)) continue;
    heard.insert(heard.end(), f->data.begin(), f->data.end());
  }
  // The last frame is added whole and may go past the wanted length.
  if (heard.size() > wanted) heard.resize(wanted);
  return heard;
}

// --- the client ---------------------------------------------------------------------------

TestClient::TestClient(testkit::MediaServerProcess& server, std::string room, ClientOptions options)
    : factory_(media::PeerConnectionFactory::create(media::testkit::loopback_factory_options())),
      server_(server),
      room_(std::move(room)),
      options_(std::move(options)),
      identity_(random_hex(64)) {
  // Without a frame key nothing is encrypted, and `encrypt_data` alone has no effect. A data
  // cryptor therefore implies that `keys_` is set, which `send_user` relies on when it reads the
  // key index.
  if (options_.frame_key) {
    keys_ = media::key_provider_with_shared_key(media::default_key_provider_options(), *options_.frame_key);
    if (options_.encrypt_data)
      data_cryptor_ = media::data_packet_cryptor_new(media::EncryptionAlgorithm::AesGcm, *keys_);
  }
}

// The pool must still run during `close_all`, which closes the signalling connection with a
// coroutine on it. Joining the pool afterwards makes sure no coroutine is left running when the
// members go.
TestClient::~TestClient() {
  close_all();
  pool_.stop();
  pool_.join();
}

// Empty until `join` has stored the server's response.
std::string TestClient::sid() const {
  std::lock_guard lock(mutex_);
  return join_.participant().sid();
}

pb::JoinResponse TestClient::join_response() const {
  std::lock_guard lock(mutex_);
  return join_;
}

// An unknown sid is returned as it is, so a track whose publisher has not been named yet still
// gets a usable participant name.
std::string TestClient::identity_of(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto it = identities_.find(sid);
  return it == identities_.end() ? sid : it->second;
}

// Builds the connections and channels before anything is negotiated, so the handlers are in place
// for the first candidate and the first offer already carries the data channels.
void TestClient::make_connections() {
  auto make = [&](pb::SignalTarget target) {
    auto pc = factory_.create_peer_connection(media::testkit::host_only_config());
    if (!pc) fault_stop("peer connection not created");
    auto made = std::make_unique<Pc>();
    made->pc = std::move(*pc);
    made->target = target;
    return made;
  };
  publisher_ = make(pb::PUBLISHER);
  watch(*publisher_);
  // With one connection `subscriber_` stays null; the methods that handle the server's offers and
  // candidates test for that.
  if (!options_.single_pc) {
    subscriber_ = make(pb::SUBSCRIBER);
    watch(*subscriber_);
    // With two connections the server opens its own channels towards the client. They are kept in
    // a list so that they stay alive and `close_all` can detach their handlers.
    subscriber_->pc.set_on_data_channel([this](media::DataChannel ch) {
      watch_channel(ch);
      std::lock_guard lock(mutex_);
      server_channels_.push_back(std::move(ch));
    });
  }
  // The session's three channels on the publishing connection; negotiated ids with one
  // connection (the server speaks protocol 18 by default), in band otherwise.
  const bool negotiated = options_.single_pc;
  // Negotiated channels are not announced in band, so both ends must use the same ids: 100 for
  // `_reliable`, 101 for `_lossy` and 102 for `_data_track`. The order of the labels below is thus
  // part of the agreement. In band the id is left open with -1.
  int id = 100;
  for (const char* label : {"_reliable", "_lossy", "_data_track"}) {
    media::DataChannelInit init;
    // All but `_reliable` may lose and reorder messages: no ordering and no second attempt.
    if (std::string_view(label) != "_reliable") {
      init.ordered = false;
      init.max_retransmits = 0;
    }
    init.negotiated = negotiated;
    init.id = negotiated ? id : -1;
    ++id;
    auto ch = publisher_->pc.create_data_channel(label, init);
    if (!ch) fault_stop("data channel not created");
    // A negotiated channel carries both directions, so with one connection the incoming packets
    // arrive on the client's own channels. With two they come on the channels the server opens.
    if (options_.single_pc) watch_channel(*ch);
    own_channels_.emplace(label, std::move(*ch));
  }
}

void TestClient::watch(Pc& pc) {
  // Copied out so that the handler holds a value and no reference to the connection.
  const pb::SignalTarget target = pc.target;
  pc.pc.set_on_ice_candidate([this, target](media::IceCandidate c) {
    json init = {{"sdpMid", c.sdp_mid()}, {"sdpMLineIndex", c.sdp_mline_index()}, {"candidate", c.to_string()}};
    pb::SignalRequest r;
    r.mutable_trickle()->set_candidate_init(init.dump());
    r.mutable_trickle()->set_target(target);
    // With one connection candidates can appear before the join is done, since the offer is made
    // first; `send` keeps them until then.
    send(std::move(r));
  });
  pc.pc.set_on_track([this](media::TrackEvent e) { on_track(std::move(e)); });
}

// The label is captured with the handler so that each received packet records which channel
// brought it.
void TestClient::watch_channel(const media::DataChannel& channel) {
  std::string label = channel.label();
  channel.set_on_message([this, label](const media::DataBuffer& b) { on_channel_message(label, b); });
}

// Requests are dropped once closed, queued before the join and sent directly after it. The lock is
// held while sending, so requests from several threads go out one at a time and none slips ahead
// of the queue that `join` empties.
void TestClient::send(pb::SignalRequest r) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!connected_) {
    early_.push_back(std::move(r));
    return;
  }
  signal_->send(std::move(r));
}

// With one connection the first offer travels inside the connect request; with two the client
// connects first and offers afterwards. False comes with a recorded test failure that tells which
// step went wrong.
bool TestClient::join() {
  make_connections();
  rtc_engine::SignalOptions o;
  o.single_pc = options_.single_pc;
  if (options_.single_pc) {
    {
      std::lock_guard lock(mutex_);
      // Marks an offer as under way, so a `renegotiate` that comes before the answer is only noted
      // and runs once the answer is in.
      offering_ = true;  // answered after the join
    }
    auto offer = make_publisher_offer();
    if (!offer) return false;
    o.offer = std::move(*offer);
  }
  const std::string token = server_.mint(room_, identity_, options_.label);
  rtc_engine::SignalEnvironment env{nullptr, {server_.ca_pem()}};
  auto joined = block(pool_, rtc_engine::SignalClient::connect(pool_.get_executor(), server_.url(), token, o, env));
  if (!joined) {
    ADD_FAILURE() << options_.label << ": no join result in time";
    return false;
  }
  if (!*joined) {
    ADD_FAILURE() << options_.label << ": join failed: " << joined->error().text();
    return false;
  }
  // The signalling client may end up in another mode than the one asked for; the connections were
  // already built for `single_pc`, so going on would negotiate on the wrong ones.
  if ((*joined)->client->single_pc_mode() != options_.single_pc) {
    ADD_FAILURE() << options_.label << ": joined in the other peer-connection mode";
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    signal_ = (*joined)->client;
    events_.emplace(std::move((*joined)->events));
    join_ = (*joined)->join;
    identities_[join_.participant().sid()] = join_.participant().identity();
    for (const auto& p : join_.other_participants()) identities_[p.sid()] = p.identity();
    // Set under the same lock that empties the queue: a request made meanwhile on another thread
    // waits and then goes out after the early ones, in order.
    connected_ = true;
    for (auto& r : early_) signal_->send(std::move(r));
    early_.clear();
  }
  lg().info("{} joined as {}", options_.label, sid());
  // Started only now because the loop reads `events_`, which was filled just above. Responses that
  // came in between wait in the event stream.
  dispatcher_ = std::thread([this] { dispatch_loop(); });
  if (!options_.single_pc) renegotiate();  // the data channels
  return true;
}

// Runs on its own thread and handles one event at a time until the stream ends, fails, reports a
// lost connection or `stopping_` is set.
void TestClient::dispatch_loop() {
  for (;;) {
    auto f = asio::co_spawn(pool_, events_->recv(), asio::use_future);
    // The wait is cut into turns of 200 ms so that `close_all`, which joins this thread, is not
    // held up by a server that says nothing.
    while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
      if (stopping_) return;  // the pending receive ends with the pool
    std::optional<rtc_engine::SignalEvent> ev;
    try {
      ev = f.get();
    } catch (const std::exception& e) {
      lg().warn("{}: event stream: {}", options_.label, e.what());
      return;
    }
    if (!ev) return;
    auto* r = std::get_if<pb::SignalResponse>(&*ev);
    if (r == nullptr) {
      lg().info("{}: signalling connection lost: {}", options_.label, std::get<rtc_engine::SignalClosed>(*ev).reason);
      return;
    }
    // Handled before it is recorded: a test woken by `responses` finds the effects of that
    // response already in place.
    handle(*r);
    responses.push(*r);
  }
}

// Runs on the dispatcher thread. The negotiation handlers wait for the media library here, so the
// next response is not touched until the current one is done. Kinds without a case are still
// recorded by the caller.
void TestClient::handle(const pb::SignalResponse& r) {
  lg().debug("{}: response {}", options_.label, rtc_engine::describe(r));
  switch (r.message_case()) {
    case pb::SignalResponse::kAnswer: on_answer(r.answer()); break;
    case pb::SignalResponse::kOffer: on_subscriber_offer(r.offer()); break;
    case pb::SignalResponse::kTrickle: on_trickle(r.trickle()); break;
    case pb::SignalResponse::kUpdate:
      for (const auto& p : r.update().participants()) {
        {
          std::lock_guard lock(mutex_);
          // The name is stored before the update is published, so whoever wakes on `updates` can
          // already look the participant up.
          identities_[p.sid()] = p.identity();
        }
        updates.push(p);
      }
      break;
    case pb::SignalResponse::kMediaSectionsRequirement: on_media_sections(r.media_sections_requirement()); break;
    case pb::SignalResponse::kLeave:
      lg().info("{}: the server asks to leave (reason {})", options_.label, static_cast<int>(r.leave().reason()));
      break;
    default: break;
  }
}

// The caller holds the mutex of `pc`, which guards `remote_set` and `pending`. False means the
// failure has already been recorded for the test.
bool TestClient::set_remote(Pc& pc, media::SdpType type, const std::string& sdp) {
  auto desc = media::session_description_parse(sdp, type);
  if (!desc) {
    ADD_FAILURE() << options_.label << ": remote description does not parse: " << media::to_string(desc.error());
    return false;
  }
  auto set = await_result<media::VoidResult>(
      [&](auto done) { pc.pc.set_remote_description(std::move(*desc), std::move(done)); }, kWait);
  // Two ways to fail: an empty outer value means no answer within the time limit, an inner error
  // means the library refused the description.
  if (!set || !*set) {
    ADD_FAILURE() << options_.label << ": set_remote_description failed"
                  << (set ? ": " + media::to_string(set->error()) : std::string(" (no answer)"));
    return false;
  }
  // Candidates cannot be added before a remote description exists, so `on_trickle` parks the early
  // ones. They are handed over here in the order they came, and from now on later ones go straight
  // in.
  pc.remote_set = true;
  for (auto& c : pc.pending) pc.pc.add_ice_candidate(std::move(c), [](media::VoidResult) {});
  pc.pending.clear();
  return true;
}

std::optional<pb::SessionDescription> TestClient::make_publisher_offer() {
  std::lock_guard neg(publisher_->mutex);
  // The binding hands these flags to the media library as 1 or 0, never as "not set", and
  // 0 turns every receive section of that kind inactive. With one connection the client
  // receives on its offers' sections, so it asks for both kinds (a section of each kind is
  // added when none receives yet); the publisher of two connections only sends.
  media::OfferOptions options;
  options.offer_to_receive_audio = options.offer_to_receive_video = options_.single_pc;
  auto offer =
      await_result<media::SdpResult>([&](auto done) { publisher_->pc.create_offer(options, std::move(done)); });
  if (!offer || !*offer) {
    ADD_FAILURE() << options_.label << ": create_offer failed";
    return std::nullopt;
  }
  pb::SessionDescription d;
  d.set_type("offer");
  // The text is taken before the description is moved into the library below.
  d.set_sdp((*offer)->to_string());
  auto set = await_result<media::VoidResult>(
      [&](auto done) { publisher_->pc.set_local_description(std::move(**offer), std::move(done)); });
  if (!set || !*set) {
    ADD_FAILURE() << options_.label << ": set_local_description (offer) failed";
    return std::nullopt;
  }
  return d;
}

// Keeps at most one offer in flight. Calls made while one is unanswered only set a flag, so three
// of them lead to a single further offer, which covers all the changes made by then.
void TestClient::renegotiate() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (offering_) {
      offer_again_ = true;
      return;
    }
    offering_ = true;
  }
  auto offer = make_publisher_offer();
  if (!offer) return;
  pb::SignalRequest r;
  *r.mutable_offer() = std::move(*offer);
  send(std::move(r));
}

void TestClient::on_answer(const pb::SessionDescription& answer) {
  {
    // The lock ends with this block: `renegotiate` below makes an offer, which takes the same
    // mutex.
    std::lock_guard neg(publisher_->mutex);
    if (set_remote(*publisher_, media::SdpType::Answer, answer.sdp()) && options_.single_pc) {
      // With one connection a forwarded track may arrive on a section that received
      // before (the track event fired then, for the server's placeholder): the answer's
      // mid_to_track_id names what each section carries now.
      for (const auto& [mid, track_sid] : answer.mid_to_track_id()) {
        for (const auto& t : media::peer_connection_transceivers(publisher_->pc)) {
          if (t.mid() != mid) continue;
          media::RtpReceiver receiver = t.receiver();
          auto stream_ids = media::handle_of(receiver)->stream_ids();
          RemoteTrack rt;
          rt.stream_id = stream_ids.empty() ? std::string() : stream_ids.front();
          // The id comes from the answer, not from the receiver, whose own id does not change when
          // the section starts to carry another track.
          rt.track_id = track_sid;
          rt.track = receiver.track();
          rt.receiver = std::move(receiver);
          // Each answer lists its sections again, including those already known;
          // `add_remote_track` drops the repeats.
          add_remote_track(std::move(rt));
        }
      }
    }
  }
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    // Both flags change under one lock. A `renegotiate` on another thread either comes before and
    // is seen in `offer_again_`, or comes after and makes its own offer, so no request is lost.
    offering_ = false;
    again = std::exchange(offer_again_, false);
  }
  if (again) renegotiate();
}

// The server makes the offers for the receiving connection and the client answers each at once.
// The answer is sent only after it has been accepted as the local description.
void TestClient::on_subscriber_offer(const pb::SessionDescription& offer) {
  if (!subscriber_) {
    ADD_FAILURE() << options_.label << ": a subscriber offer in single peer-connection mode";
    return;
  }
  std::lock_guard neg(subscriber_->mutex);
  if (!set_remote(*subscriber_, media::SdpType::Offer, offer.sdp())) return;
  auto answer = await_result<media::SdpResult>([&](auto done) { subscriber_->pc.create_answer({}, std::move(done)); });
  if (!answer || !*answer) {
    ADD_FAILURE() << options_.label << ": create_answer failed";
    return;
  }
  pb::SignalRequest r;
  r.mutable_answer()->set_type("answer");
  r.mutable_answer()->set_sdp((*answer)->to_string());
  auto set = await_result<media::VoidResult>(
      [&](auto done) { subscriber_->pc.set_local_description(std::move(**answer), std::move(done)); });
  if (!set || !*set) {
    ADD_FAILURE() << options_.label << ": set_local_description (answer) failed";
    return;
  }
  send(std::move(r));
}

void TestClient::on_trickle(const pb::TrickleRequest& trickle) {
  // With false as the last argument bad JSON gives a discarded value and no exception.
  json init = json::parse(trickle.candidate_init(), nullptr, false);
  if (init.is_discarded() || !init.contains("candidate")) {
    ADD_FAILURE() << options_.label << ": candidate from the server does not parse";
    return;
  }
  // Candidates for the subscriber go to it only when it exists; with one connection all go to the
  // publisher.
  Pc& pc = (trickle.target() == pb::SUBSCRIBER && subscriber_) ? *subscriber_ : *publisher_;
  auto c = media::ice_candidate_parse(init.value("sdpMid", std::string()), init.value("sdpMLineIndex", 0),
                                      init.value("candidate", std::string()));
  if (!c) {
    ADD_FAILURE() << options_.label << ": candidate from the server does not parse: " << media::to_string(c.error());
    return;
  }
  // The check of `remote_set` and the parking must be one step with respect to `set_remote`;
  // otherwise a candidate could be parked just after the list was emptied and never be added.
  std::lock_guard neg(pc.mutex);
  if (pc.remote_set)
    pc.pc.add_ice_candidate(std::move(*c), [](media::VoidResult) {});
  else
    pc.pending.push_back(std::move(*c));
}

// Adds the receive-only sections the server asks for, then offers once for them all: two audios
// and one video give three new sections and one call to `renegotiate`. The connection's mutex is
// released first, since making the offer takes it.
void TestClient::on_media_sections(const pb::MediaSectionsRequirement& req) {
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::RecvOnly;
  {
    std::lock_guard neg(publisher_->mutex);
    for (std::uint32_t i = 0; i < req.num_audios(); ++i)
      EXPECT_TRUE(media::peer_connection_add_transceiver_for_media(publisher_->pc, media::MediaType::Audio, init));
    for (std::uint32_t i = 0; i < req.num_videos(); ++i)
      EXPECT_TRUE(media::peer_connection_add_transceiver_for_media(publisher_->pc, media::MediaType::Video, init));
  }
  renegotiate();
}

void TestClient::on_track(media::TrackEvent e) {
  // With one connection the answer's mid_to_track_id names the tracks (the receivers'
  // own track ids were made when this client offered the sections).
  if (options_.single_pc) return;
  RemoteTrack t;
  // A track may come without a stream; its stream id then stays empty.
  if (!e.streams.empty()) t.stream_id = e.streams.front().id();
  t.track_id = e.track.id();
  t.receiver = e.receiver;
  t.track = e.track;
  add_remote_track(std::move(t));
}

void TestClient::install_receive_cryptor(const media::RtpReceiver& receiver, const std::string& publisher_identity) {
  {
    std::lock_guard lock(mutex_);
    // The insertion claims the receiver, so two calls for the same one make a single cryptor. A
    // receiver that later carries another track keeps the cryptor it has.
    if (!keys_ || !decrypting_.insert(receiver.core().get()).second) return;
  }
  // One cryptor per receiver; with a shared key the participant it names does not change
  // which key decrypts.
  auto cryptor = media::frame_cryptor_new_for_receiver(factory_, publisher_identity, media::EncryptionAlgorithm::AesGcm,
                                                       receiver, *keys_);
  cryptor.set_state_handler([this](const std::string&, media::FrameCryptionState s) { receive_states.push(s); });
  // The lock is taken again only to store the result, not while the cryptor is made, for the
  // reason given in `publish_tone`. The list keeps the cryptor alive until `close_all`.
  std::lock_guard lock(mutex_);
  cryptors_.push_back(std::move(cryptor));
}

void TestClient::add_remote_track(RemoteTrack t) {
  {
    std::lock_guard lock(mutex_);
    // The key is the pair of receiver and track id: the same pair again is dropped, but a known
    // receiver with a new track id counts as a new track.
    if (!seen_tracks_.insert({t.receiver->core().get(), t.track_id}).second) return;
  }
  // The cryptor is in place before the track is published, so a test that gets the track from
  // `tracks` never listens ahead of it. `identity_of` takes the lock itself and must stay outside
  // the block above.
  install_receive_cryptor(*t.receiver, identity_of(t.publisher_sid()));
  lg().info("{}: remote track {} of stream {}", options_.label, t.track_id, t.stream_id);
  tracks.push(std::move(t));
}

// Each packet that parses is recorded. An encrypted one that cannot be opened, for lack of a key
// or with a wrong one, shows up with `encrypted` set, `decrypted` unset and no user part from the
// sealed content.
void TestClient::on_channel_message(const std::string& label, const media::DataBuffer& buffer) {
  ReceivedData rd;
  rd.channel = label;
  if (!rd.packet.ParseFromArray(buffer.data.data(), static_cast<int>(buffer.data.size()))) {
    ADD_FAILURE() << options_.label << ": a data packet that does not decode on " << label;
    return;
  }
  if (rd.packet.has_user()) rd.user = rd.packet.user();
  if (rd.packet.has_encrypted_packet()) {
    rd.encrypted = true;
    if (data_cryptor_) {
      const auto& ep = rd.packet.encrypted_packet();
      media::EncryptedPayload payload{bytes_of(ep.encrypted_value()), bytes_of(ep.iv()), ep.key_index()};
      // The key is looked up under the sender named in the outer packet, which has to match the
      // identity the sender sealed it with.
      auto plain = media::data_packet_cryptor_decrypt(*data_cryptor_, rd.packet.participant_identity(), payload);
      pb::EncryptedPacketPayload inner;
      if (plain && inner.ParseFromString(text_of(*plain)) && inner.has_user()) {
        rd.user = inner.user();
        rd.decrypted = true;
      }
    }
  }
  data.push(std::move(rd));
}

// Announces the track, waits for the server to give it a sid, then adds it to the publishing
// connection and renegotiates. The wait depends on the dispatcher thread filling `responses`, so
// this must not be called from that thread.
std::optional<std::string> TestClient::publish_tone(double hz) {
  media::NativeAudioSource source({}, 48000, 1, 0);
  media::RtcAudioTrack track = media::create_audio_track(factory_, media::create_random_id(), source);
  // The client's own id for the track; the server repeats it in its reply, which is how that reply
  // is told from those to other tracks.
  const std::string cid = track.id();
  pb::SignalRequest add;
  auto* a = add.mutable_add_track();
  a->set_cid(cid);
  a->set_name("tono");
  a->set_type(pb::AUDIO);
  a->set_source(pb::MICROPHONE);
  if (keys_) a->set_encryption(pb::Encryption::GCM);
  send(std::move(add));
  const bool published = responses.wait_until(
      [&](const auto& rs) {
        return std::any_of(rs.begin(), rs.end(),
                           [&](const auto& r) { return r.has_track_published() && r.track_published().cid() == cid; });
      },
      kWait);
  if (!published) {
    ADD_FAILURE() << options_.label << ": no TrackPublished for " << cid;
    return std::nullopt;
  }
  std::string track_sid;
  for (const auto& r : responses.items())
    if (r.has_track_published() && r.track_published().cid() == cid) track_sid = r.track_published().track().sid();

  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::SendOnly;
  init.stream_ids = {media::create_random_id()};
  // Lives outside the block so that its sender can be used for the cryptor once the connection's
  // mutex is free.
  std::optional<media::RtpTransceiver> transceiver;
  {
    std::lock_guard neg(publisher_->mutex);
    auto added = media::peer_connection_add_transceiver(publisher_->pc, media::MediaStreamTrack(track), init);
    if (!added) {
      ADD_FAILURE() << options_.label << ": adding the transceiver failed: " << media::to_string(added.error());
      return std::nullopt;
    }
    transceiver = std::move(*added);
  }
  // Made outside the client's lock: the cryptor reads the sender's parameters on the
  // signalling thread, whose handlers take that lock.
  std::optional<media::FrameCryptor> cryptor;
  if (keys_)
    cryptor.emplace(media::frame_cryptor_new_for_sender(factory_, identity_, media::EncryptionAlgorithm::AesGcm,
                                                        transceiver->sender(), *keys_));
  {
    std::lock_guard lock(mutex_);
    if (cryptor) cryptors_.push_back(std::move(*cryptor));
    local_tracks_.push_back(track);
    tones_.push_back(std::make_unique<TonePusher>(source, hz));
  }
  // Comes last: the new section carries media only once negotiated, and by then the cryptor is
  // attached, so the first frames are encrypted too.
  renegotiate();
  return track_sid;
}

bool TestClient::send_user(std::string_view payload, std::optional<std::string> topic, pb::DataPacket::Kind kind,
                           std::vector<std::string> destination_identities, std::string claimed_identity,
                           std::string claimed_sid) {
  const std::string label = kind == pb::DataPacket::RELIABLE ? "_reliable" : "_lossy";
  media::DataChannel channel = own_channels_.at(label);
  // Channels open some time after the join, when the connection is up, so a send right after
  // `join` waits here.
  if (!poll_until([&] { return channel.state() == media::DataChannelState::Open; })) {
    ADD_FAILURE() << options_.label << ": " << label << " did not open";
    return false;
  }
  // Empty claims stand for the client's true identity and sid. Other values let a test check which
  // sender the receiver gets to see.
  if (claimed_identity.empty()) claimed_identity = identity_;
  if (claimed_sid.empty()) claimed_sid = sid();

  pb::UserPacket user;
  user.set_payload(std::string(payload));
  if (topic) user.set_topic(*topic);
  user.set_participant_identity(claimed_identity);
  user.set_participant_sid(claimed_sid);

  pb::DataPacket p;
  p.set_kind(kind);
  p.set_participant_identity(claimed_identity);
  p.set_participant_sid(claimed_sid);
  for (auto& d : destination_identities) p.add_destination_identities(d);
  // Only reliable packets are numbered. Lossy ones leave the field unset and use up no number, so
  // the reliable sequence has no gaps from them.
  if (kind == pb::DataPacket::RELIABLE) {
    std::lock_guard lock(mutex_);
    p.set_sequence(next_sequence_++);
  }
  // Only the user part is sealed. Kind, destinations and sender stay readable in the outer packet,
  // as the server needs them to relay it.
  if (data_cryptor_) {
    pb::EncryptedPacketPayload inner;
    *inner.mutable_user() = user;
    const std::string plain = inner.SerializeAsString();
    // Sealed under the true identity even when another one is claimed, because the receiver
    // decrypts with the sender that the server has stamped.
    auto sealed = media::data_packet_cryptor_encrypt(
        *data_cryptor_, identity_, static_cast<std::uint32_t>(media::key_provider_current_key_index(*keys_)),
        media::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    if (!sealed) {
      ADD_FAILURE() << options_.label << ": " << sealed.error();
      return false;
    }
    auto* ep = p.mutable_encrypted_packet();
    ep->set_encryption_type(pb::Encryption::GCM);
    ep->set_iv(text_of(sealed->iv));
    ep->set_key_index(sealed->key_index);
    ep->set_encrypted_value(text_of(sealed->data));
  } else {
    *p.mutable_user() = std::move(user);
  }
  const std::string bytes = p.SerializeAsString();
  auto sent = channel.send({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, true);
  if (!sent) {
    ADD_FAILURE() << options_.label << ": send failed: " << media::to_string(sent.error());
    return false;
  }
  return true;
}

// Gives a copy of the first track of that publisher, at once if it has already arrived.
std::optional<RemoteTrack> TestClient::wait_track_from(const std::string& publisher_sid,
                                                       std::chrono::milliseconds limit) {
  auto match = [&](const RemoteTrack& t) { return t.publisher_sid() == publisher_sid; };
  if (!tracks.wait_until([&](const auto& v) { return std::any_of(v.begin(), v.end(), match); }, limit))
    return std::nullopt;
  for (auto& t : tracks.items())
    if (match(t)) return t;
  return std::nullopt;
}

bool TestClient::wait_participant_state(const std::string& sid, pb::ParticipantInfo::State state,
                                        std::chrono::milliseconds limit) {
  // Looks at the updates recorded so far as well as new ones, so a state announced before this
  // call counts.
  return updates.wait_until(
      [&](const auto& v) {
        return std::any_of(v.begin(), v.end(), [&](const auto& p) { return p.sid() == sid && p.state() == state; });
      },
      limit);
}

bool TestClient::wait_receive_state(media::FrameCryptionState state, std::chrono::milliseconds limit) {
  return receive_states.wait_for_value(state, limit);
}

// Does not wait: a false only covers the states reported up to now, so a test first waits for
// something that shows frames were processed.
bool TestClient::receive_state_seen(media::FrameCryptionState state) const {
  auto v = receive_states.items();
  return std::find(v.begin(), v.end(), state) != v.end();
}

// Says goodbye and then closes this end, even if the server's record of the leave did not show up
// in time; that case is noted as a test failure.
void TestClient::leave() {
  pb::SignalRequest r;
  r.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
  r.mutable_leave()->set_action(pb::LeaveRequest::DISCONNECT);
  send(std::move(r));
  // Closed once the server has it (a close right behind it could overtake nothing, but the
  // record makes the order plain).
  const bool recorded = poll_until([&] {
    auto records = server_.records(identity_);
    return std::any_of(records.begin(), records.end(), [](const json& x) { return x.value("kind", "") == "leave"; });
  });
  EXPECT_TRUE(recorded) << options_.label << ": the server did not record the leave";
  close_all();
}

// Runs its steps once: after `leave` the destructor calls it again and returns at the flag. From
// that flag on, `send` drops requests and `renegotiate` does nothing.
void TestClient::close_all() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // Moved out under the lock and destroyed outside it, so stopping the tones cannot block other
  // threads that need the lock.
  std::vector<std::unique_ptr<TonePusher>> tones;
  {
    std::lock_guard lock(mutex_);
    tones.swap(tones_);
  }
  tones.clear();
  // Null when the join failed or was never made; the rest of the closing still applies.
  if (signal_) {
    if (!block(pool_, signal_->close())) lg().warn("{}: signalling close did not finish", options_.label);
  }
  stopping_ = true;
  // The dispatcher is joined before the connections are closed, so no response is being applied to
  // them meanwhile.
  if (dispatcher_.joinable()) dispatcher_.join();
  for (Pc* pc : {publisher_.get(), subscriber_.get()}) {
    if (pc == nullptr) continue;
    // The handlers hold a pointer to this client, so they are detached before the connection
    // closes and can report changes.
    pc->pc.set_on_ice_candidate(nullptr);
    pc->pc.set_on_track(nullptr);
    pc->pc.set_on_data_channel(nullptr);
    pc->pc.close();
  }
  std::vector<media::DataChannel> server_channels;
  std::vector<media::FrameCryptor> cryptors;
  {
    std::lock_guard lock(mutex_);
    // As with the tones, these are destroyed when the function returns, after the connections are
    // closed and with the lock free.
    server_channels.swap(server_channels_);
    cryptors.swap(cryptors_);
  }
  // Channel handlers point to this client as well. `own_channels_` is filled only in
  // `make_connections`, so it is read here without the lock.
  for (auto& [label, ch] : own_channels_) ch.set_on_message(nullptr);
  for (auto& ch : server_channels) ch.set_on_message(nullptr);
}

}  // namespace vokari::e2e
