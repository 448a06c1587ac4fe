#pragma once
// The applications that are playing sound on the default output, with a live level each,
// for the share picker ("medidor"). An application is the top process of a tree of
// same-named processes; its sessions are metered together. This program's own sessions
// are never listed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_system.h"
#include "platform/audio/process_table.h"

namespace vokari::apps {

using platform::audio::ProcessTable;

// One row of the list.
struct AudioApp {
  std::string name;
  uint32_t pid = 0;
  float level = 0;  // the loudest current peak of its sessions, 0 .. 1

  bool operator==(const AudioApp&) const = default;
};

inline constexpr int kMaxTreeSteps = 16;
inline constexpr std::chrono::milliseconds kRound{100};
inline constexpr std::chrono::milliseconds kRefreshAfter{2000};

// The executable's name without a trailing ".exe" or ".EXE".
std::string app_name(std::string_view executable);

// The process table with every name as app_name gives it.
ProcessTable app_process_table(ProcessTable table);

// Climbs from `pid` to the top of its tree of same-named processes (names compared
// without regard to ASCII case), at most 16 steps.
uint32_t top_level_app_pid(uint32_t pid, const ProcessTable& table);

// One metered session: its application and current peak.
struct SessionLevel {
  std::string name;
  uint32_t pid = 0;
  float peak = 0;
};

// One row per application (the first session names it, the loudest sets the level),
// sorted by name in lower case, byte by byte.
std::vector<AudioApp> build_app_list(const std::vector<SessionLevel>& sessions);

// Body of the thread "medidor": every 100 ms publishes the current list (replacing the
// shown one), re-reading processes and sessions at the start and then at most every 2 s.
// Ends within one round once `stop` is set.
void list_audio_apps(const std::atomic<bool>& stop, platform::audio::AudioSystem& system,
                     const std::function<void(std::vector<AudioApp>)>& publish);

}  // namespace vokari::apps
