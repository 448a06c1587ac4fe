#pragma once
// Ana with a screen to share, for the real-call window tests.

#include <memory>

#include "src/engine/share_media.h"
#include "tests/ui/peer_call.h"
// X headers last: their macros clash with the media headers above.
#include "testing/call_demo/screen_painter.h"

namespace vokari::testkit {

// Her own display (made first, since each display names itself in the environment) that
// the test paints, then the client's rig with a window manager and sound, and Ana's media:
// her 440 Hz tone, what she hears, her screen wired for sharing.
struct AnaWithAScreen {
  AnaWithAScreen() {
    engine::ScreenShareSetup setup;
    setup.display = share_display.name();
    wired = engine::wire_screen_share(media.share, std::move(setup));
  }
  bool ok() const { return share_display.ok() && painter.ok() && rig.ok() && wired; }

  bool loopback = (media::media_runtime_set_options(media::testkit::loopback_factory_options()), true);
  XDisplay share_display{true, "640x480x24"};
  ScreenPainter painter{share_display.name()};
  DisplayRig rig{{.window_manager = true, .sound = true}};
  std::shared_ptr<MixerRecording> heard = std::make_shared<MixerRecording>();
  engine::EngineMedia media = tone_media(440, heard);
  bool wired = false;
};

}  // namespace vokari::testkit
