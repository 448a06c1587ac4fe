#include "media/factory/factory.h"
#include "media/factory/native.h"
#include "media/core/library_log.h"
#include "media/factory/wake_once_server.h"

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/g711/audio_decoder_g711.h>
#include <api/audio_codecs/g711/audio_encoder_g711.h>
#include <api/audio_codecs/g722/audio_decoder_g722.h>
#include <api/audio_codecs/g722/audio_encoder_g722.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/call/call_factory_interface.h>
#include <api/field_trials_view.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/audio_device_default.h>
#include <rtc_base/helpers.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/thread.h>

#include <net/if.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "media/peer/peer_observer.h"
#include "media/srtp/srtp_library.h"
#include "media/video/video_decoder.h"
#include "media/video/video_encoder.h"
#include "utils/log.h"

namespace vokari::media {

namespace {

// --- field trials -------------------------------------------------------------------------

class FieldTrials final : public webrtc::FieldTrialsView {
 public:
  explicit FieldTrials(std::string_view text) {
    // "Name/Value/Name/Value/"
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto a = text.find('/', pos);
      if (a == std::string_view::npos) break;
      auto b = text.find('/', a + 1);
      if (b == std::string_view::npos) break;
      values_.emplace(std::string(text.substr(pos, a - pos)), std::string(text.substr(a + 1, b - a - 1)));
      pos = b + 1;
    }
  }
  std::string Lookup(absl::string_view key) const override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

// --- the playout-only audio device ------------------------------------------------------

// Pulls 10 ms of playout (48 kHz, stereo) every 10 ms while playing, so that the media
// library decodes and mixes remote audio and its sinks receive it; it never records.
class PlayoutOnlyAudioDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::size_t kChannels = 2;
  static constexpr std::size_t kFrames = kRate / 100;

  ~PlayoutOnlyAudioDevice() override { StopPlayout(); }

  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    std::lock_guard lock(transport_mutex_);
    transport_ = transport;
    return 0;
  }
  int32_t Init() override { return 0; }
  bool Initialized() const override { return true; }
  int32_t Terminate() override { return StopPlayout(); }
  int32_t PlayoutIsAvailable(bool* available) override {
    *available = true;
    return 0;
  }
  int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return true; }
  int32_t StartPlayout() override {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) return 0;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  int32_t StopPlayout() override {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) return 0;
    {
      std::lock_guard l(wake_mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    return 0;
  }
  bool Playing() const override {
    std::lock_guard lock(thread_mutex_);
    return thread_.joinable();
  }
  int32_t RecordingIsAvailable(bool* available) override {
    *available = false;
    return 0;
  }
  int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    *available = true;
    return 0;
  }
  int32_t StereoPlayout(bool* enabled) const override {
    *enabled = true;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    *available = false;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    *delay_ms = 0;
    return 0;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "medios-audio");
    std::vector<std::int16_t> buffer(kFrames * kChannels);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock wake(wake_mutex_);
    while (!stop_) {
      next += std::chrono::milliseconds(10);
      wake.unlock();
      {
        std::lock_guard lock(transport_mutex_);
        if (transport_ != nullptr) {
          std::size_t out = 0;
          std::int64_t elapsed_ms = -1, ntp_ms = -1;
          transport_->NeedMorePlayData(kFrames, sizeof(std::int16_t) * kChannels, kChannels, kRate, buffer.data(), out,
                                       &elapsed_ms, &ntp_ms);
        }
      }
      wake.lock();
      // After a stall, resume the 10 ms rhythm from now instead of catching up in a burst.
      const auto now = std::chrono::steady_clock::now();
      if (next + std::chrono::milliseconds(50) < now) next = now;
      wake_.wait_until(wake, next, [&] { return stop_; });
    }
  }

  mutable std::mutex thread_mutex_;
  std::thread thread_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::mutex transport_mutex_;
  webrtc::AudioTransport* transport_ = nullptr;
};

// Interface names of this machine other than the loopback one.
std::vector<std::string> non_loopback_interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
      if (std::string_view(i->if_name) != "lo") names.emplace_back(i->if_name);
    }
    if_freenameindex(list);
  }
  return names;
}

}  // namespace

std::string field_trials_text(const FactoryOptions& options) {
  // The pacer never empties a long queue in one burst: by default it raises its rate to
  // whatever drains the queue within 2 s, and frames of several hundred kB over a slow
  // link then go out at hundreds of Mbit/s for a few milliseconds. The video sender's
  // report interval is 360000 / (send rate in kbit/s) ms, which rounds to zero at such a
  // rate, and the library's check on it ends the process. Without the burst the send rate
  // stays within the pacing rate, a small multiple of the bandwidth estimate.
  std::string text = "WebRTC-Pacer-DrainQueue/Disabled/";
  if (options.zero_playout_delay) text += "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
  if (options.dtls_in_ice_handshake) text += "WebRTC-IceHandshakeDtls/Enabled/";
  return text;
}

namespace detail {

std::atomic<int> g_factories_alive{0};
int factories_alive() { return g_factories_alive.load(); }

struct FactoryCore {
  FactoryCore() { ++g_factories_alive; }

  // Declared first, destroyed last: everything below runs on these threads.
  std::unique_ptr<::rtc::Thread> network_thread;
  std::unique_ptr<::rtc::Thread> worker_thread;
  std::unique_ptr<::rtc::Thread> signaling_thread;
  ::rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_device;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> native;

  bool runs_on_own_thread() const {
    ::rtc::Thread* current = ::rtc::Thread::Current();
    return current != nullptr &&
           (current == network_thread.get() || current == worker_thread.get() || current == signaling_thread.get());
  }

  ~FactoryCore() {
    native = nullptr;
    if (audio_device) {
      worker_thread->BlockingCall([&] {
        audio_device->StopPlayout();
        audio_device = nullptr;
      });
    }
    signaling_thread.reset();
    worker_thread.reset();
    network_thread.reset();
    --g_factories_alive;
  }
};

void apply_configuration(const RtcConfiguration& config, webrtc::PeerConnectionInterface::RTCConfiguration& out) {
  out.servers.clear();
  for (const auto& server : config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer s;
    s.urls = server.urls;
    s.username = server.username;
    s.password = server.password;
    out.servers.push_back(std::move(s));
  }
  out.continual_gathering_policy =
      static_cast<webrtc::PeerConnectionInterface::ContinualGatheringPolicy>(config.continual_gathering_policy);
  out.type =
      static_cast<webrtc::PeerConnectionInterface::IceTransportsType>(static_cast<int>(config.ice_transport_type) + 1);
  // enable_sctp_snap: no such switch in this media library build; accepted, no effect.
}

}  // namespace detail

PeerConnectionFactory PeerConnectionFactory::create(const FactoryOptions& options) {
  log_sink_init();  // before the library starts logging (its own default prints INFO to stderr)
  // The last holder may let go on one of the factory's own threads (a channel released
  // inside a handler): a thread cannot stop itself, so the release moves to a thread of its own.
  auto core = std::shared_ptr<detail::FactoryCore>(new detail::FactoryCore(), [](detail::FactoryCore* c) {
    if (c->runs_on_own_thread()) {
      std::thread([c] { delete c; }).detach();
    } else {
      delete c;
    }
  });
  core->network_thread = ::rtc::Thread::CreateWithSocketServer();
  core->network_thread->SetName("medios-red", nullptr);
  core->network_thread->Start();
  // Each post to these two wakes the thread once (see wake_once_server.h).
  core->worker_thread = std::make_unique<::rtc::Thread>(make_wake_once_server());
  core->worker_thread->SetName("medios-trabajo", nullptr);
  core->worker_thread->Start();
  core->signaling_thread = std::make_unique<::rtc::Thread>(make_wake_once_server());
  core->signaling_thread->SetName("medios-senal", nullptr);
  core->signaling_thread->Start();

  core->audio_device = core->worker_thread->BlockingCall([] {
    return ::rtc::scoped_refptr<webrtc::AudioDeviceModule>(::rtc::make_ref_counted<PlayoutOnlyAudioDevice>());
  });

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = core->network_thread.get();
  deps.worker_thread = core->worker_thread.get();
  deps.signaling_thread = core->signaling_thread.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.trials = std::make_unique<FieldTrials>(field_trials_text(options));
  if (options.loopback_only) {
    auto manager = std::make_unique<::rtc::BasicNetworkManager>(core->network_thread->socketserver());
    manager->set_network_ignore_list(non_loopback_interfaces());
    deps.network_manager = std::move(manager);
  }

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = core->audio_device;
  media.audio_encoder_factory =
      webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722, webrtc::AudioEncoderG711>();
  media.audio_decoder_factory =
      webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722, webrtc::AudioDecoderG711>();
  // Passes pre-encoded access units through, keys sender-side frame metadata and takes
  // the encoder back-end choice of senders (media/video/video_encoder.h).
  media.video_encoder_factory = create_video_encoder_factory();
  // H.264 decoders open the codec libraries when the first one is made.
  media.video_decoder_factory = create_video_decoder_factory();
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));

  core->native = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!core->native) fault_null_shared("PeerConnectionFactory");
  if (options.loopback_only) {
    webrtc::PeerConnectionFactoryInterface::Options native_options;
    native_options.network_ignore_mask = 0;
    core->native->SetOptions(native_options);
  }
  return PeerConnectionFactory(std::move(core));
}

detail::FactoryCore& PeerConnectionFactory::core() const {
  if (!core_ || !core_->native) fault_null_shared("PeerConnectionFactory");
  return *core_;
}

webrtc::PeerConnectionFactoryInterface& PeerConnectionFactory::native() const { return *core().native; }
::rtc::scoped_refptr<webrtc::AudioDeviceModule> PeerConnectionFactory::audio_device() const {
  return core().audio_device;
}
::rtc::Thread* PeerConnectionFactory::signaling_thread() const { return core().signaling_thread.get(); }
::rtc::Thread* PeerConnectionFactory::worker_thread() const { return core().worker_thread.get(); }
::rtc::Thread* PeerConnectionFactory::network_thread() const { return core().network_thread.get(); }
std::shared_ptr<const void> PeerConnectionFactory::keepalive() const { return std::shared_ptr<const void>(core_); }

void PeerConnectionFactory::post_to_signalling_thread(std::move_only_function<void()> work) const {
  if (!core_ || !core_->signaling_thread) return;
  core_->signaling_thread->PostTask([work = std::move(work)]() mutable {
    // Run and released here, not wherever the thread's queue lets go of the task.
    auto run = std::move(work);
    run();
  });
}

std::expected<PeerConnection, RtcError> PeerConnectionFactory::create_peer_connection(RtcConfiguration config) const {
  // Media travels encrypted: the encryption library is opened with the first connection,
  // and a connection that could carry no media is refused with the reason.
  if (auto loaded = srtp::load_library(); !loaded)
    return std::unexpected(RtcError{RtcErrorType::Internal, loaded.error()});
  auto keep = keepalive();
  auto& factory = native();
  auto core = std::make_shared<detail::PeerConnectionCore>();
  core->rtp = std::make_shared<detail::RtpRegistry>(signaling_thread(), keep);
  core->observer = std::make_shared<detail::PeerObserver>(keep, core->rtp, core);
  webrtc::PeerConnectionInterface::RTCConfiguration native_config;
  detail::apply_configuration(config, native_config);
  webrtc::PeerConnectionDependencies deps(core->observer.get());
  auto result = factory.CreatePeerConnectionOrError(native_config, std::move(deps));
  if (!result.ok()) return std::unexpected(rtc_error_from_native(result.error()));
  core->keepalive = std::move(keep);
  core->native = result.MoveValue();
  return PeerConnection(std::move(core));
}

std::string create_random_id() { return ::rtc::CreateRandomUuid(); }

}  // namespace vokari::media
