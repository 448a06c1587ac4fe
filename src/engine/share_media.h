#pragma once
// Everything a screen or window share needs, made in one place for every engine of the
// program (the window's start-up and the headless engines alike): the two screen video
// sources of the track "pantalla", the sender thread on our own capture of the X screen
// (MIT-SHM, driven by XDamage) and of windows (XComposite), our H.264 encoder with its
// probe, the picker's threads and the window helpers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_system.h"
#include "src/engine/sharing_links.h"
#include "src/hwenc/share_pipeline.h"
#include "src/picker/screen_capture.h"

namespace vokari::engine {

struct ScreenShareSetup {
  // The X display to capture; the environment's when absent.
  std::optional<std::string> display;
  // The sound system for the picker's list of programs making sound; none: no list.
  std::shared_ptr<platform::audio::AudioSystem> audio;
  // Our encoder's candidates, in order; the probe makes its test encoder from them.
  hwenc::ShareEncoderPipeline::Candidates encoders = hwenc::default_candidates;
  // Where the program's own windows lie now; a screen share blacks them out. None: nothing
  // is masked.
  std::function<std::vector<platform::ScreenRect>()> own_windows = {};
};

// The screens through our own capture of the display, the windows' list through the media
// library's window capturer.
picker::CapturerFactory display_capturers(std::optional<std::string> display);

// Fills `links` for sharing on the display. False, with the links left as they were, when
// the display cannot be opened: that engine shares nothing.
bool wire_screen_share(SharingLinks& links, ScreenShareSetup setup = {});

}  // namespace vokari::engine
