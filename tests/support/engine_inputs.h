#pragma once
// The inputs of an engine the tests run without a window: the headless media (no sound
// devices) unless given, and no window to repaint, share area, remote input or pointer of
// its own (the engine makes what it needs); a test sets any other field on the result.

#include <filesystem>
#include <memory>
#include <string>

#include "src/engine/call_engine.h"
#include "src/engine/signalling_client.h"

namespace vokari::testkit {

inline engine::EngineInputs test_engine_inputs(const proto::Identity& identity, std::string address,
                                               engine::SharedCallHandle shared,
                                               std::shared_ptr<engine::SignallingTls> tls,
                                               engine::EngineMedia media = engine::headless_engine_media(),
                                               std::filesystem::path folder = "/nonexistent-vokari-folder") {
  return engine::EngineInputs{.identity = identity,
                              .server_address = std::move(address),
                              .shared = std::move(shared),
                              .repaint = {},
                              .mixer = nullptr,
                              .mic_level = nullptr,
                              .shared_sound_level = nullptr,
                              .audio_choices = nullptr,
                              .data_folder = std::move(folder),
                              .media = std::move(media),
                              .signalling_tls = std::move(tls),
                              .second_link_host = "",
                              .shared_monitor = nullptr,
                              .input_injector = nullptr,
                              .pointer_source = nullptr};
}

}  // namespace vokari::testkit
