#include "src/engine/call_engine.h"

#include <thread>

#include "platform/audio/thread.h"
#include "platform/store/atomic_file.h"
#include "src/shell/layout.h"
#include "utils/utf8.h"

namespace vokari::engine {

namespace {

// A noise profile is 513 short numbers; a longer ruido.txt is not one.
constexpr std::size_t kMaxNoiseFile = 1 << 20;

}  // namespace

EngineMedia headless_engine_media() {
  EngineMedia media;
  media.start_audio_threads = [](rt::StopFlag, std::shared_ptr<mixer::Mixer>) { return wasapi::AudioThreads{}; };
  media.microphone_body = [](wasapi::MicContext context) {
    platform::audio::set_thread_name("microfono");
    while (!context.stop->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  media.make_audio_source = [](std::uint32_t, std::uint32_t) { return std::shared_ptr<wasapi::DirectAudioSource>(); };
  media.refresh_audio_settings = [] { return wasapi::AudioSettings{}; };
  return media;
}

EngineMedia device_engine_media(
    std::shared_ptr<wasapi::AudioSystem> system, std::shared_ptr<wasapi::AudioChoices> choices,
    const std::filesystem::path& data_folder,
    std::function<std::shared_ptr<wasapi::DirectAudioSource>(std::uint32_t, std::uint32_t)> make_audio_source,
    wasapi::ProcessorFactory make_processor) {
  EngineMedia media;
  media.start_audio_threads = [system, choices](rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer) {
    return wasapi::start_audio_threads(std::move(stop), std::move(mixer), system, choices);
  };
  media.microphone_body = [system, choices](wasapi::MicContext context) {
    wasapi::mic_capture_thread(std::move(context), system, choices);
  };
  media.make_audio_source = std::move(make_audio_source);
  media.refresh_audio_settings = [system, data_folder] { return wasapi::refresh_audio_settings(*system, data_folder); };
  media.push_to_talk_keys = wasapi::display_push_to_talk_keys();
  media.make_processor = std::move(make_processor);
  wire_shared_audio(media.share, std::move(system), std::move(choices));
  return media;
}

void wire_shared_audio(SharingLinks& links, std::shared_ptr<wasapi::AudioSystem> system,
                       std::shared_ptr<wasapi::AudioChoices> choices) {
  links.make_shared_audio = [system = std::move(system), choices = std::move(choices)](wasapi::SharedAudioHooks hooks) {
    return std::make_unique<wasapi::SharedAudio>(system, choices, std::move(hooks));
  };
}

CallEngine::CallEngine(EngineInputs inputs, rt::Clock& clock_)
    : EngineInputs(std::move(inputs)),
      own_key(identity.public_key()),
      clock(clock_),
      started_at(clock_.now()),
      seal_counter(clock_) {
  if (!mixer) mixer = std::make_shared<mixer::Mixer>();
  if (!mic_level) mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (!shared_sound_level) shared_sound_level = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (!audio_choices) audio_choices = std::make_shared<wasapi::AudioChoices>();
  if (!repaint) repaint = [] {};
  if (!shared_monitor) shared_monitor = std::make_shared<SharedShareArea>();

  // The voice source (mono) and the shared-sound source (stereo). The two screen sources
  // come with the sharing control.
  if (media.make_audio_source) {
    voice_source = media.make_audio_source(48'000, 1);
    shared_sound_source = media.make_audio_source(48'000, 2);
  }

  auto [tx, rx] = rt::make_queue<CallEvent>();
  event_sender = std::move(tx);
  event_receiver.emplace(std::move(rx));

  // The microphone's switches start as the record's: echo cancellation and noise
  // reduction on, levelling and push-to-talk off.
  microphone.flags->echo_cancel.store(true);
  microphone.flags->noise_reduction.store(true);

  // The stored noise profile, when ruido.txt reads as UTF-8 text; anything else leaves
  // the processor without one. The status is reported by the next settings refresh.
  std::string text;
  if (!platform::read_whole_file(data_folder / shell::kNoiseFile, text, kMaxNoiseFile) && is_valid_utf8(text)) {
    std::lock_guard lock(microphone.noise->mutex);
    (void)ruido::noise_profile_parse(microphone.noise->processor, text);
  }
}

// The microphone threads are joined first, before anything else of the engine goes.
CallEngine::~CallEngine() { microphone.end_all(); }

std::pair<std::uint64_t, std::uint64_t> CallEngine::take_mixer_keys() {
  const std::uint64_t voice = next_mixer_key;
  next_mixer_key += 2;
  return {voice, voice + 1};
}

}  // namespace vokari::engine
