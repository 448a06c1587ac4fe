/*
 * Builds the list of applications playing sound and republishes it with fresh levels from a
 * polling loop. At each refresh the process table maps every audio session to the top process of
 * its tree, and a meter is kept or made for it; between refreshes only the meters are read. The
 * peaks are then merged into one row per application and passed to the callback. Meters depend on
 * the monitor that made them, so they are dropped before it.
 */
#include "src/apps/audio_apps.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/audio/thread.h"

namespace vokari::apps {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal takes no end for `b` and would read
  // past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

}  // namespace

std::string app_name(std::string_view executable) {
  // Only these two spellings are cut: "game.EXE" gives "game", while "game.Exe" stays whole.
  for (std::string_view ending : {".exe", ".EXE"})
    if (executable.ends_with(ending)) return std::string(executable.substr(0, executable.size() - 4));
  return std::string(executable);
}

ProcessTable app_process_table(ProcessTable table) {
  for (auto& [pid, entry] : table) entry.name = app_name(entry.name);
  return table;
}

uint32_t top_level_app_pid(uint32_t pid, const ProcessTable& table) {
  // The bound also ends the climb if parent ids form a loop among same-named processes.
  for (int step = 0; step < kMaxTreeSteps; ++step) {
    const auto self = table.find(pid);
    if (self == table.end()) break;
    const uint32_t parent_pid = self->second.parent;
    const auto parent = table.find(parent_pid);
    // With 40 "web" under 30 "Web" under 10 "shell", 40 climbs to 30 and stops there, as the next
    // name differs. A pid missing from the table comes back unchanged.
    if (parent == table.end() || parent_pid == pid || !same_name(parent->second.name, self->second.name)) break;
    pid = parent_pid;
  }
  return pid;
}

std::vector<AudioApp> build_app_list(const std::vector<SessionLevel>& sessions) {
  std::vector<AudioApp> rows;
  for (const auto& session : sessions) {
    auto row = std::ranges::find(rows, session.pid, &AudioApp::pid);
    if (row == rows.end())
      rows.push_back(AudioApp{session.name, session.pid, session.peak});
    else
      row->level = std::max(row->level, session.peak);
  }
  // A stable sort keeps applications with equal names in the order their sessions came, so rows do
  // not swap between rounds for the sort's sake.
  std::ranges::stable_sort(rows,
                           [](const AudioApp& a, const AudioApp& b) { return lowered(a.name) < lowered(b.name); });
  return rows;
}

void list_audio_apps(const std::atomic<bool>& stop, platform::audio::AudioSystem& system,
                     const std::function<void(std::vector<AudioApp>)>& publish) {
  platform::audio::set_thread_name("medidor");
  struct Metered {
    uint32_t session;
    std::string name;
    uint32_t pid;
    std::unique_ptr<platform::audio::PeakMeter> meter;
  };
  std::unique_ptr<platform::audio::SessionMonitor> monitor;
  std::vector<Metered> metered;
  std::optional<std::chrono::steady_clock::time_point> refreshed;

  while (!stop.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (!refreshed || now - *refreshed > kRefreshAfter) {
      // Set before anything is tried, so a monitor that fails to open is tried again after 2 s and
      // not on every round.
      refreshed = now;
      // A session still there keeps its meter (a new one reads 0 until its first peak).
      std::vector<Metered> previous = std::exchange(metered, {});
      if (!monitor) {
        if (auto opened = system.open_session_monitor()) monitor = std::move(*opened);
      }
      if (monitor) {
        const ProcessTable table = app_process_table(platform::audio::read_process_table());
        const uint32_t own = top_level_app_pid(platform::audio::current_process_id(), table);
        if (auto sessions = monitor->sessions()) {
          for (const auto& session : *sessions) {
            if (session.pid == 0) continue;
            const uint32_t app = top_level_app_pid(session.pid, table);
            const auto entry = table.find(app);
            // Sessions of this program's own tree are skipped, and so are those whose process is
            // not in the table, which would have no name.
            if (app == own || entry == table.end()) continue;
            const auto kept = std::ranges::find(previous, session.id, &Metered::session);
            // A meter already moved out is null, so a session id that appears twice gets a new
            // meter the second time.
            if (kept != previous.end() && kept->meter) {
              metered.push_back(Metered{session.id, entry->second.name, app, std::move(kept->meter)});
            } else if (auto meter = monitor->meter(session.id)) {
              metered.push_back(Metered{session.id, entry->second.name, app, std::move(meter)});
            }
          }
        } else {
          // `metered` was emptied above, so `previous` holds all the old meters; an empty list is
          // published until a later refresh succeeds.
          previous.clear();  // meters go before the monitor that made them
          monitor.reset();   // a broken connection: open a new one at the next refresh
        }
      }
    }

    std::vector<SessionLevel> levels;
    // A meter that cannot be read counts as silence and keeps its row.
    for (const auto& m : metered) levels.push_back({m.name, m.pid, m.meter->peak().value_or(0.0f)});
    publish(build_app_list(levels));

    if (monitor)
      monitor->pause(kRound);
    else
      std::this_thread::sleep_for(kRound);
  }
  metered.clear();
}

}  // namespace vokari::apps
