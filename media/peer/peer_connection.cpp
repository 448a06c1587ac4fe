/*
 * Turns calls on a shared peer connection handle into calls on the WebRTC library's connection
 * object, and carries the library's answers and events back. Events enter through `PeerObserver`,
 * which converts the arguments and delivers them to the matching handler slot. One-time answers
 * come through small completion observers, which convert the result and pass it to the caller's
 * callback. Copies of a `PeerConnection` share one `PeerConnectionCore`, which holds the native
 * connection, the observer, the RTP registry and the owner of the library's threads. When the last
 * copy goes, the core takes these apart in a fixed order, and never from inside a library
 * callback.
 */
#include "media/peer/peer_connection.h"
#include "media/factory/native.h"
#include "media/peer/data_channel_native.h"

#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>

#include <fmt/format.h>

#include <mutex>

#include <rtc_base/thread.h>

#include "media/peer/peer_observer.h"

namespace vokari::media {

// --- enumerations ----------------------------------------------------------------------

SignalingState signaling_state_from_code(int code) {
  // The second argument is the number of known values, so codes 0 to 5 pass here. It must grow
  // together with the enumeration and the matching name table below.
  return enum_from_code<SignalingState>(code, 6, "unknown SignalingState");
}
PeerConnectionState peer_connection_state_from_code(int code) {
  return enum_from_code<PeerConnectionState>(code, 6, "unknown PeerConnectionState");
}
IceConnectionState ice_connection_state_from_code(int code) {
  // Eight values, because the library's closing marker `kIceConnectionMax` (7) is accepted as a
  // state and has a name too.
  return enum_from_code<IceConnectionState>(code, 8, "unknown IceConnectionState");
}
IceGatheringState ice_gathering_state_from_code(int code) {
  return enum_from_code<IceGatheringState>(code, 3, "unknown IceGatheringState");
}

namespace {
// `N` is deduced from the array, so the bound follows the table: with six names, code 5 gives the
// last one, while 6 or -1 gives "?". Printing a state therefore never reads outside the table.
template <std::size_t N>
std::string_view name_of(const std::string_view (&names)[N], int code) {
  return code >= 0 && code < static_cast<int>(N) ? names[code] : std::string_view("?");
}
// The position in this and the following tables is the numeric code, so entries must stay in the
// library's order.
constexpr std::string_view kSignalingNames[] = {"Stable",          "HaveLocalOffer",     "HaveLocalPrAnswer",
                                                "HaveRemoteOffer", "HaveRemotePrAnswer", "Closed"};
constexpr std::string_view kPcStateNames[] = {"New", "Connecting", "Connected", "Disconnected", "Failed", "Closed"};
// Failed (4) comes before Disconnected (5) here, the reverse of `kPcStateNames`, because the
// library numbers the two enumerations differently.
constexpr std::string_view kIceConnNames[] = {"New",    "Checking",     "Connected", "Completed",
                                              "Failed", "Disconnected", "Closed",    "Max"};
constexpr std::string_view kGatheringNames[] = {"New", "Gathering", "Complete"};

using Native = webrtc::PeerConnectionInterface;
// These checks pin the last code of each enumeration. If the library inserts a value that shifts
// it, the build stops and the limits and name tables above have to be brought into line.
static_assert(Native::kStable == 0 && Native::kClosed == 5);
static_assert(static_cast<int>(Native::PeerConnectionState::kClosed) == 5);
static_assert(Native::kIceConnectionMax == 7);
static_assert(Native::kIceGatheringComplete == 2);
}  // namespace

std::string_view debug_string(SignalingState s) { return name_of(kSignalingNames, static_cast<int>(s)); }
std::string_view debug_string(PeerConnectionState s) { return name_of(kPcStateNames, static_cast<int>(s)); }
std::string_view debug_string(IceConnectionState s) { return name_of(kIceConnNames, static_cast<int>(s)); }
std::string_view debug_string(IceGatheringState s) { return name_of(kGatheringNames, static_cast<int>(s)); }

std::string debug_string(const IceCandidateError& e) {
  return fmt::format("IceCandidateError {{ address: {}, port: {}, url: {}, error_code: {}, error_text: {} }}",
                     quoted(e.address), e.port, quoted(e.url), e.error_code, quoted(e.error_text));
}

// --- observer ----------------------------------------------------------------------------

namespace detail {

// The slots are cleared in the destructor's body, while the observer's members still exist; their
// own destruction starts only afterwards.
PeerObserver::~PeerObserver() {
  connection_state.clear();
  data_channel.clear();
  ice_candidate.clear();
  ice_candidate_error.clear();
  ice_connection.clear();
  ice_gathering.clear();
  negotiation_needed.clear();
  signaling.clear();
  track.clear();
}

// As in the other notifications, the arguments are built inside the lambda, so the conversion is
// done only when the slot calls for it.
void PeerObserver::OnSignalingChange(Native::SignalingState s) {
  signaling.deliver([&] { return std::tuple{signaling_state_from_code(static_cast<int>(s))}; });
}
void PeerObserver::OnAddStream(::rtc::scoped_refptr<webrtc::MediaStreamInterface>) {}
void PeerObserver::OnRemoveStream(::rtc::scoped_refptr<webrtc::MediaStreamInterface>) {}
// The current thread is recorded as the channel's signalling thread, to which `send_posted` later
// posts, so this is right only inside the library's callback. The channel core uses the thread
// only together with a non-null `keepalive_`; without one, `send_posted` falls back to the waiting
// `send`. The lambda moves `channel` out and so can run only once.
void PeerObserver::OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  // Called on the signalling thread.
  data_channel.deliver(
      [&] { return std::tuple{data_channel_on_thread(std::move(channel), keepalive_, ::rtc::Thread::Current())}; });
}
void PeerObserver::OnRenegotiationNeeded() {}
void PeerObserver::OnNegotiationNeededEvent(uint32_t event_id) {
  negotiation_needed.deliver([&] { return std::tuple{event_id}; });
}
// Left empty because the standardized notification below feeds the slot. `ice_connection_state()`
// reads the standardized state as well, so handler and getter speak of the same state machine.
void PeerObserver::OnIceConnectionChange(Native::IceConnectionState) {}
void PeerObserver::OnStandardizedIceConnectionChange(Native::IceConnectionState s) {
  ice_connection.deliver([&] { return std::tuple{ice_connection_state_from_code(static_cast<int>(s))}; });
}
void PeerObserver::OnConnectionChange(Native::PeerConnectionState s) {
  connection_state.deliver([&] { return std::tuple{peer_connection_state_from_code(static_cast<int>(s))}; });
}
void PeerObserver::OnIceGatheringChange(Native::IceGatheringState s) {
  ice_gathering.deliver([&] { return std::tuple{ice_gathering_state_from_code(static_cast<int>(s))}; });
}
void PeerObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  // The library owns `candidate` only for this call: the handler gets a copy.
  ice_candidate.deliver([&] { return std::tuple{ice_candidate_copy_of(*candidate)}; });
}
void PeerObserver::OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                                       const std::string& error_text) {
  ice_candidate_error.deliver([&] {
    return std::tuple{IceCandidateError{address, port, url, error_code, error_text}};
  });
}
void PeerObserver::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>&) {}
void PeerObserver::OnIceConnectionReceivingChange(bool) {}
void PeerObserver::OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent&) {}
// Left empty: new remote tracks are reported from `OnTrack`, which also has the transceiver.
void PeerObserver::OnAddTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface>,
                              const std::vector<::rtc::scoped_refptr<webrtc::MediaStreamInterface>>&) {}
void PeerObserver::OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  // A connection whose last copy is gone hands out nothing more.
  auto connection = connection_.lock();
  // The locked pointer keeps the core alive until this function returns. A handler that drops the
  // last other copy thus causes the core's destructor to run here, on the signalling thread, which
  // is the case that destructor defers.
  if (!connection || !rtp_) return;
  track.deliver([&] {
    // The receiver and the transceiver are given the same owner, a copy of the connection that
    // holds the core strongly, unlike the weak `connection_`.
    auto owner = std::make_shared<const PeerConnection>(PeerConnection(connection));
    auto record = rtp_->transceiver(transceiver);
    RtpReceiver receiver(record->receiver, owner);
    auto remote = receiver.track();
    if (!remote) fault_enum("unknown track kind");
    // Track and streams are read into locals first, since the event below moves `receiver` away in
    // its first field. Braced initialisers are evaluated left to right, so `record` and `owner`
    // are likewise given up last.
    std::vector<MediaStream> streams = receiver.streams();
    return std::tuple{TrackEvent{std::move(receiver), std::move(streams), std::move(*remote),
                                 RtpTransceiver(std::move(record), std::move(owner))}};
  });
}
void PeerObserver::OnRemoveTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface>) {}
void PeerObserver::OnInterestingUsage(int) {}

// Takes the connection down when its last copy goes. A core that never received a native
// connection has nothing to close and no thread to ask for, so its members are simply destroyed.
PeerConnectionCore::~PeerConnectionCore() {
  if (!native) return;
  ::rtc::Thread* signaling = native->signaling_thread();
  // The signalling thread is fetched above, before `native` is moved from. The captures are reset
  // by hand because the language leaves the destruction order of a lambda's captures open. The
  // connection is closed and released before the observer, which the library calls through a raw
  // pointer.
  auto teardown = [native = std::move(native), observer = std::move(observer), rtp = std::move(rtp),
                   keepalive = std::move(keepalive)]() mutable {
    native->Close();
    native = nullptr;
    rtp = nullptr;
    observer = nullptr;
    keepalive = nullptr;  // last: the threads the others needed
  };
  // On the signalling thread the last copy may have been dropped by a handler, with the library's
  // own frames still on the stack, for example when an `OnTrack` handler resets the connection.
  // Destroying the connection there would pull it from under those frames, so the teardown is
  // queued until the callback has returned. On any other thread it runs at once, and the
  // destructor returns after the connection is closed.
  if (signaling->IsCurrent()) {
    signaling->PostTask(std::move(teardown));
  } else {
    teardown();
  }
}

}  // namespace detail

// --- completions ---------------------------------------------------------------------------

namespace {

using detail::OnceCallback;

// Holds the callback of one `create_offer` or `create_answer`. It is reference counted, so the
// library's reference keeps the callback alive until the answer arrives.
class CreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateSdpObserver(SdpCallback done, std::string_view operation) : once_(std::move(done), operation) {}
  // The library passes ownership of `desc` with this call; wrapping it in a `unique_ptr` at once
  // keeps it from leaking.
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    once_.answer(session_description_from_native(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc)));
  }
  void OnFailure(webrtc::RTCError error) override { once_.answer(std::unexpected(rtc_error_from_native(error))); }

 private:
  OnceCallback<SdpResult> once_;
};

// Maps the library's error object, which also stands for success, to a result: an OK error becomes
// an empty value, anything else the binding's error.
VoidResult void_result(const webrtc::RTCError& error) {
  if (error.ok()) return {};
  return std::unexpected(rtc_error_from_native(error));
}

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(VoidCallback done) : once_(std::move(done), "set_local_description") {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { once_.answer(void_result(error)); }

 private:
  OnceCallback<VoidResult> once_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(VoidCallback done) : once_(std::move(done), "set_remote_description") {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { once_.answer(void_result(error)); }

 private:
  OnceCallback<VoidResult> once_;
};

}  // namespace

namespace detail {

// The library's defaults are the binding's for every field the options do not name
// (voice activity detection, one RTP bundle, one simulcast layer); an answer takes them all.
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions offer_options(const OfferOptions& o) {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions n;
  // The library's fields are integers whose default is "undefined" (-1), not 0. A false option is
  // therefore stated outright as 0 instead of leaving the choice to the library.
  n.offer_to_receive_video = o.offer_to_receive_video ? 1 : 0;
  n.offer_to_receive_audio = o.offer_to_receive_audio ? 1 : 0;
  n.ice_restart = o.ice_restart;
  return n;
}

webrtc::PeerConnectionInterface::RTCOfferAnswerOptions answer_options(const AnswerOptions&) { return {}; }

}  // namespace detail

// --- PeerConnection ---------------------------------------------------------------------

detail::PeerConnectionCore& PeerConnection::core() const {
  // The methods below reach the library through this check, directly or by way of `native()`, so a
  // handle without a core, or a core without a native connection, stops here rather than at a null
  // dereference.
  if (!core_ || !core_->native) fault_null_shared("PeerConnection");
  return *core_;
}

webrtc::PeerConnectionInterface& PeerConnection::native() const { return *core().native; }

std::shared_ptr<const void> PeerConnection::keepalive() const { return core().keepalive; }

detail::RtpRegistry& PeerConnection::rtp_registry() const { return *core().rtp; }

VoidResult PeerConnection::set_configuration(RtcConfiguration config) const {
  auto& pc = native();
  // Starts from the configuration in force, so that fields `apply_configuration` does not touch
  // keep their present values; starting from a fresh object would reset them to the library's
  // defaults.
  auto native_config = pc.GetConfiguration();
  detail::apply_configuration(config, native_config);
  return void_result(pc.SetConfiguration(native_config));
}

std::expected<DataChannel, RtcError> PeerConnection::create_data_channel(std::string_view label,
                                                                         const DataChannelInit& init) const {
  auto& c = core();
  webrtc::DataChannelInit n;
  n.ordered = init.ordered;
  // The two limits are copied only when given, so an absent one stays unset in the library's
  // structure and is not mistaken for a limit of 0.
  if (init.max_retransmit_time) n.maxRetransmitTime = *init.max_retransmit_time;
  if (init.max_retransmits) n.maxRetransmits = *init.max_retransmits;
  n.protocol = init.protocol;
  n.negotiated = init.negotiated;
  n.id = init.id;
  auto result = c.native->CreateDataChannelOrError(std::string(label), &n);
  if (!result.ok()) return std::unexpected(rtc_error_from_native(result.error()));
  // The channel gets the thread owner as well as the thread: it may outlive this connection, and
  // `send_posted` needs both.
  return data_channel_on_thread(result.MoveValue(), c.keepalive, c.native->signaling_thread());
}

namespace {

// A copy of one of the connection's descriptions. The accessor must run on the signalling
// thread; the copy is made there too.
std::optional<SessionDescription> description_copy(
    webrtc::PeerConnectionInterface& pc,
    const webrtc::SessionDescriptionInterface* (webrtc::PeerConnectionInterface::*which)() const) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> copy;
  // The accessor's pointer belongs to the connection, and a later description change may free it.
  // Cloning inside the same call on the signalling thread leaves no gap for that. The call blocks
  // until the lambda is done, so capturing `copy` by reference is sound.
  pc.signaling_thread()->BlockingCall([&] {
    if (auto* d = (pc.*which)()) copy = d->Clone();
  });
  // No description has been set yet: an ordinary state, reported as an empty optional rather than
  // as an error.
  if (!copy) return std::nullopt;
  return session_description_from_native(std::move(copy));
}

}  // namespace

std::optional<SessionDescription> PeerConnection::local_description() const {
  return description_copy(native(), &webrtc::PeerConnectionInterface::local_description);
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  return description_copy(native(), &webrtc::PeerConnectionInterface::remote_description);
}

SignalingState PeerConnection::signaling_state() const {
  return signaling_state_from_code(static_cast<int>(native().signaling_state()));
}
PeerConnectionState PeerConnection::connection_state() const {
  return peer_connection_state_from_code(static_cast<int>(native().peer_connection_state()));
}
IceConnectionState PeerConnection::ice_connection_state() const {
  return ice_connection_state_from_code(static_cast<int>(native().standardized_ice_connection_state()));
}
IceGatheringState PeerConnection::ice_gathering_state() const {
  return ice_gathering_state_from_code(static_cast<int>(native().ice_gathering_state()));
}

// The core keeps its native connection after closing, so later calls still reach the library
// instead of stopping in `core()`.
void PeerConnection::close() const { native().Close(); }

void PeerConnection::create_offer(const OfferOptions& options, SdpCallback done) const {
  auto& pc = native();
  // The local reference ends with this function; the library takes its own for as long as the
  // operation runs. The options are converted during the call, so the caller's object need not
  // outlive it.
  auto observer = ::rtc::make_ref_counted<CreateSdpObserver>(std::move(done), "create_offer");
  pc.CreateOffer(observer.get(), detail::offer_options(options));
}

void PeerConnection::create_answer(const AnswerOptions& options, SdpCallback done) const {
  auto& pc = native();
  auto observer = ::rtc::make_ref_counted<CreateSdpObserver>(std::move(done), "create_answer");
  pc.CreateAnswer(observer.get(), detail::answer_options(options));
}

void PeerConnection::set_local_description(SessionDescription desc, VoidCallback done) const {
  auto& pc = native();
  // The library takes ownership of the native description, which is why `desc` comes by value and
  // is used up here.
  auto native_desc = release_native(desc);
  pc.SetLocalDescription(std::move(native_desc), ::rtc::make_ref_counted<SetLocalObserver>(std::move(done)));
}

void PeerConnection::set_remote_description(SessionDescription desc, VoidCallback done) const {
  auto& pc = native();
  auto native_desc = release_native(desc);
  pc.SetRemoteDescription(std::move(native_desc), ::rtc::make_ref_counted<SetRemoteObserver>(std::move(done)));
}

void PeerConnection::add_ice_candidate(IceCandidate candidate, VoidCallback done) const {
  auto& pc = native();
  // The library takes this callback as a `std::function`, which must be copyable. Sharing one
  // `OnceCallback` makes every copy of the lambda answer through the same object.
  auto once = std::make_shared<OnceCallback<VoidResult>>(std::move(done), "add_ice_candidate");
  pc.AddIceCandidate(native_copy_of(candidate), [once](webrtc::RTCError error) { once->answer(void_result(error)); });
}

// The slots in this and the following setters belong to the shared core, so a handler set through
// one copy of the connection serves all its copies. A handler that captures a copy of its own
// connection keeps the core alive for as long as the slot holds it, and the teardown does not run.
void PeerConnection::set_on_connection_state_change(HandlerSlot<PeerConnectionState>::Handler h) const {
  core().observer->connection_state.set(std::move(h));
}
void PeerConnection::set_on_data_channel(HandlerSlot<DataChannel>::Handler h) const {
  core().observer->data_channel.set(std::move(h));
}
void PeerConnection::set_on_ice_candidate(HandlerSlot<IceCandidate>::Handler h) const {
  core().observer->ice_candidate.set(std::move(h));
}
void PeerConnection::set_on_ice_candidate_error(HandlerSlot<IceCandidateError>::Handler h) const {
  core().observer->ice_candidate_error.set(std::move(h));
}
void PeerConnection::set_on_ice_connection_state_change(HandlerSlot<IceConnectionState>::Handler h) const {
  core().observer->ice_connection.set(std::move(h));
}
void PeerConnection::set_on_ice_gathering_state_change(HandlerSlot<IceGatheringState>::Handler h) const {
  core().observer->ice_gathering.set(std::move(h));
}
void PeerConnection::set_on_negotiation_needed(HandlerSlot<std::uint32_t>::Handler h) const {
  core().observer->negotiation_needed.set(std::move(h));
}
void PeerConnection::set_on_signaling_state_change(HandlerSlot<SignalingState>::Handler h) const {
  core().observer->signaling.set(std::move(h));
}
void PeerConnection::set_on_track(HandlerSlot<TrackEvent>::Handler h) const {
  core().observer->track.set(std::move(h));
}

}  // namespace vokari::media
