#pragma once
// The inputs of a headless engine that plays the other person in the window tests.

#include <filesystem>
#include <memory>
#include <string>

#include "src/engine/engine_thread.h"
#include "src/engine/signalling_client.h"

namespace vokari::ui {

// A headless engine's inputs: no sound devices, no sharing, no remote input; its files
// under `folder`.
inline engine::EngineInputs headless_host_inputs(const proto::Identity& identity, const std::string& address,
                                                 std::shared_ptr<engine::SharedCall> shared,
                                                 std::shared_ptr<engine::SignallingTls> tls, std::filesystem::path folder) {
  return engine::EngineInputs{.identity = identity,
                              .server_address = address,
                              .shared = std::move(shared),
                              .repaint = {},
                              .mixer = nullptr,
                              .mic_level = nullptr,
                              .shared_sound_level = nullptr,
                              .audio_choices = nullptr,
                              .data_folder = std::move(folder),
                              .media = engine::headless_engine_media(),
                              .signalling_tls = std::move(tls),
                              .second_link_host = "",
                              .shared_monitor = nullptr,
                              .input_injector = nullptr,
                              .pointer_source = nullptr};
}

}  // namespace vokari::ui
