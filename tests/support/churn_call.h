#pragma once
// A call with people coming and going, for the churn test and the long-call benchmark: our
// signalling server and the Go test media server on loopback, headless engines with a tone
// for a voice, each on a runtime of its own and the real clocks, as the program runs them.
// The first person opens the room and admits whoever knocks; the other "stayers" stay from
// the start to the end, the "comers" join, stay a while, write a few lines and hang up at
// once, and come back. Everyone
// writes a chat line every `chat_min`..`chat_max` and offers a small file every
// `file_every`, and everyone takes every file offered. Each person's driver thread watches
// its own engine's view: the lines it received (with when it first saw them), the marks of
// its own lines, and how long each hang-up took from the command to the idle phase.
//
// What the run can show afterwards (`Churn::lines`, `Churn::received`, `Churn::hang_ups`):
// a line lost to a stayer without a "not sent" mark, a line received twice, lines of one
// sender out of order, delivery delays, and hang-up times. Busy threads beside the call
// (`busy_threads`) keep the processor loaded.

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/engine_loop.h"
#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/file_transfer.h"
#include "src/proto/keys.h"
#include "testing/call_demo/headless_media.h"
#include "testing/signal_server/open_label.h"
#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "utils/async/spawn.h"

namespace vokari::testkit {

struct ChurnOptions {
  int stayers = 2;  // the first of them hosts
  int comers = 2;
  std::chrono::milliseconds chat_min{100};
  std::chrono::milliseconds chat_max{500};
  std::chrono::milliseconds file_every{4000};
  std::size_t file_bytes = 32 << 10;
  // How long a comer stays in the call, and how long it stays away.
  std::chrono::milliseconds stay_min{3000};
  std::chrono::milliseconds stay_max{9000};
  std::chrono::milliseconds away_min{300};
  std::chrono::milliseconds away_max{1500};
  // Lines a comer writes right before it hangs up (a goodbye typed just before leaving).
  int lines_before_leaving = 3;
  int busy_threads = 0;
  unsigned seed = 1;
};

class Churn {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // One chat line as its sender wrote it.
  struct Line {
    int sender = 0;
    std::uint64_t number = 0;  // the sender's own count, from 1
    Time written{};
    // The stayers the sender listed in the call when writing it (the host included).
    std::vector<int> stayers_listed;
    engine::ChatDelivery last_mark = engine::ChatDelivery::Waiting;  // as the sender last showed it
    bool mark_seen = false;
  };
  // One line as a receiver first showed it; `session` counts the receiver's calls.
  struct Received {
    int sender = 0;
    std::uint64_t number = 0;
    int session = 0;
    Time seen{};
  };
  struct HangUp {
    int person = 0;
    std::chrono::milliseconds took{0};
    bool ended = false;  // reached the idle phase within the driver's limit
  };

  // The engines' media runtime takes loopback candidates: set before the first engine.
  static void use_loopback() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  explicit Churn(ChurnOptions options) : options_(options) {
    if (!media_server_.ok()) throw std::runtime_error("test media server: " + media_server_.failure());
    const auto cert = ca_.issue_server({"localhost"}, {"127.0.0.1"});
    SignalServerOptions server_options;
    server_options.cert_pem = cert.cert_pem;
    server_options.key_pem = cert.key_pem;
    server_options.media_url = media_server_.url();
    server_options.media_secret = media_server_.secret();
    server_options.open_label = std::string(kOpenRoomLabel);
    auto server = SignalServer::start(std::move(server_options));
    if (!server) throw std::runtime_error("signalling server: " + server.error());
    signal_server_ = std::move(*server);
    auto tls = engine::SignallingTls::create({ca_.cert_pem()});
    if (!tls) throw std::runtime_error("signalling authority refused");
    tls_ = *tls;
    address_ = "wss://localhost:" + std::to_string(signal_server_->port()) + "/ws";
    folder_ = std::filesystem::temp_directory_path() / ("vokari-churn-" + random_hex(12));
    std::filesystem::create_directories(folder_);
    const int count = options_.stayers + options_.comers;
    for (int i = 0; i < count; ++i) people_.push_back(make_person(i));
  }

  ~Churn() {
    stop();
    for (auto& p : people_) (void)p->commands.send(engine::command::HangUp{});
    for (auto& p : people_) wait_for([&] { return p->phase() == engine::CallPhase::Idle; }, std::chrono::seconds(30));
    for (auto& p : people_) p->commands.reset();
    for (auto& p : people_) wait_for([&] { return p->loop.finished(); }, std::chrono::seconds(30));
    for (auto& p : people_) p->engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The host opens the room and the other stayers come in; then every driver starts.
  void start() {
    Person& host = *people_[0];
    host.send(engine::command::OpenRoom{.name = host.name});
    require("the host's room", [&] { return host.phase() == engine::CallPhase::InCall; });
    link_ = host.state().invite_link;
    for (int i = 0; i < options_.stayers + options_.comers; ++i) {
      drivers_.emplace_back([this, i](std::stop_token stop) { drive(*people_[i], stop); });
    }
    for (int i = 0; i < options_.busy_threads; ++i) {
      busy_.emplace_back([](std::stop_token stop) {
        volatile std::uint64_t x = 0;
        while (!stop.stop_requested()) {
          for (int k = 0; k < 100'000; ++k) x = x + static_cast<std::uint64_t>(k);
        }
      });
    }
    // The stayers are in before the run counts.
    require("every stayer in the call", [&] {
      for (int i = 0; i < options_.stayers; ++i)
        if (people_[i]->phase() != engine::CallPhase::InCall) return false;
      return true;
    });
  }

  // The comers stop coming and going (each hangs up once more if in the call), and nobody
  // writes or offers anything more; the engines keep running.
  void quiet() {
    quiet_ = true;
    wait_for(
        [&] {
          for (auto& p : people_)
            if (p->busy.load()) return false;
          return true;
        },
        std::chrono::seconds(120));
  }

  // Everything the stayers should get has come, or `limit` passed.
  bool settle(std::chrono::seconds limit) {
    return wait_for([&] { return unresolved().empty(); }, limit);
  }

  // The (line, stayer) pairs neither received by the stayer nor marked "not sent" by the
  // sender: with the line's index.
  std::vector<std::pair<std::size_t, int>> unresolved() {
    std::lock_guard lock(mutex_);
    std::set<std::tuple<int, int, std::uint64_t>> got;  // receiver, sender, number
    for (const auto& [receiver, list] : received_)
      for (const auto& r : list) got.emplace(receiver, r.sender, r.number);
    std::vector<std::pair<std::size_t, int>> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const Line& line = lines_[i];
      if (line.last_mark == engine::ChatDelivery::NotSent) continue;
      for (int stayer : line.stayers_listed) {
        if (!got.contains({stayer, line.sender, line.number})) out.emplace_back(i, stayer);
      }
    }
    return out;
  }

  void stop() {
    quiet_ = true;
    drivers_.clear();
    busy_.clear();
  }

  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t lines_written() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::map<int, std::vector<Received>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<HangUp> hang_ups() {
    std::lock_guard lock(mutex_);
    return hang_ups_;
  }
  int joins() const { return joins_.load(); }
  int files_offered() const { return files_offered_.load(); }
  int files_received() const { return files_received_.load(); }
  bool is_stayer(int person) const { return person < options_.stayers; }
  int people() const { return static_cast<int>(people_.size()); }
  const std::string& name(int person) const { return people_[person]->name; }
  // Faults the drivers met (a join that never got in, a command the engine refused).
  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  MediaServerProcess& media_server() { return media_server_; }

 private:
  struct Person {
    int index = 0;
    std::string name;
    proto::Identity identity = proto::generate_identity();
    engine::PersonKey key{};
    engine::SharedCallHandle shared;
    std::shared_ptr<MixerRecording> output = std::make_shared<MixerRecording>();
    std::unique_ptr<boost::asio::thread_pool> pool = std::make_unique<boost::asio::thread_pool>(4);
    std::shared_ptr<rt::SystemClock> clock;
    std::unique_ptr<engine::CallEngine> engine;
    rt::QueueSender<engine::CallCommand> commands;
    rt::JoinHandle<void> loop;
    std::atomic<bool> busy{true};  // in the call or on its way, while the run is not quiet
    // From the hang-up command to the idle phase: each view the engine hands its window
    // meanwhile is read for the marks of the person's own lines (`Churn::window_sees`).
    std::atomic<bool> hanging_up{false};

    engine::SharedCallState state() const { return *shared->lock(); }
    engine::CallPhase phase() const { return shared->lock()->phase; }
    void send(engine::CallCommand c) const { (void)commands.send(std::move(c)); }
  };

  std::unique_ptr<Person> make_person(int index) {
    auto p = std::make_unique<Person>();
    p->index = index;
    p->name = (index < options_.stayers ? "Fija" : "Va") + std::to_string(index);
    p->key = p->identity.public_key();
    p->shared = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(p->key));
    p->clock = std::make_shared<rt::SystemClock>(p->pool->get_executor());
    engine::EngineInputs in =
        test_engine_inputs(p->identity, address_, p->shared, tls_, tone_media(300.0 + 100.0 * index, p->output));
    // Called on the engine's thread after each step, as the window's repaint is.
    in.repaint = [this, person = p.get()] {
      if (person->hanging_up.load()) window_sees(*person);
    };
    p->engine = std::make_unique<engine::CallEngine>(std::move(in), *p->clock);
    p->engine->media_room.join_setup = [ca = media_server_.ca_pem()](room::RoomOptions& o,
                                                                     rtc_engine::SessionEnvironment& env) {
      o.rtc_configuration = media::testkit::host_only_config();
      env.signal.extra_ca_pem = {ca};
    };
    p->engine->files.downloads_folder = folder_ / p->name;
    std::filesystem::create_directories(folder_ / p->name);
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    p->commands = std::move(tx);
    p->loop = rt::spawn(p->pool->get_executor(), engine::engine_loop(*p->engine, std::move(rx), {}), "loop");
    return p;
  }

  static bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  static void require(const std::string& what, const std::function<bool()>& done) {
    if (!wait_for(done, std::chrono::seconds(60))) throw std::runtime_error("no " + what + " in time");
  }

  void fault(std::string what) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(what));
  }

  // What one driver knows of its person's current call.
  struct Session {
    int number = 0;
    // Chat entries of the view already read, those it dropped included.
    std::uint64_t shown = 0;
    std::map<std::string, std::size_t> own_lines;  // text -> index in lines_
    std::set<std::uint32_t> answered;              // file offers
  };

  static std::optional<std::pair<int, std::uint64_t>> parse_line(const std::string& text) {
    // "<sender>:<number>:" and padding.
    int sender = 0;
    std::uint64_t number = 0;
    const char* end = text.data() + text.size();
    auto a = std::from_chars(text.data(), end, sender);
    if (a.ec != std::errc{} || a.ptr == end || *a.ptr != ':') return std::nullopt;
    auto b = std::from_chars(a.ptr + 1, end, number);
    if (b.ec != std::errc{}) return std::nullopt;
    return std::pair{sender, number};
  }

  // Reads what the person's view shows: new lines from others, the marks of its own lines,
  // and file offers (taken).
  void observe(Person& p, Session& s) {
    const Time now = Clock::now();
    std::vector<std::pair<int, std::uint64_t>> arrived;
    std::vector<std::pair<std::size_t, engine::ChatDelivery>> marks;
    std::vector<engine::PendingFileOffer> offers;
    std::vector<std::uint64_t> files_in;
    {
      auto state = p.shared->lock();
      const std::uint64_t total = state->chat_dropped + state->chat.size();
      const std::uint64_t first = std::max<std::uint64_t>(s.shown, state->chat_dropped);
      for (std::uint64_t i = first; i < total; ++i) {
        const auto& entry = state->chat[i - state->chat_dropped];
        if (entry.mine) continue;
        if (auto parsed = parse_line(entry.text)) arrived.push_back(*parsed);
      }
      s.shown = total;
      for (const auto& entry : state->chat) {
        if (!entry.mine) continue;
        if (auto it = s.own_lines.find(entry.text); it != s.own_lines.end())
          marks.emplace_back(it->second, entry.delivery);
      }
      offers = state->file_offers;
      for (const auto& t : state->transfers)
        if (t.state.starts_with("Recibido")) files_in.push_back(t.serial);
    }
    {
      std::lock_guard lock(mutex_);
      for (std::uint64_t serial : files_in)
        if (received_files_.insert({p.index, serial}).second) files_received_.fetch_add(1);
      for (const auto& [sender, number] : arrived)
        received_[p.index].push_back(Received{.sender = sender, .number = number, .session = s.number, .seen = now});
      for (const auto& [index, mark] : marks) {
        lines_[index].last_mark = mark;
        lines_[index].mark_seen = true;
      }
    }
    for (const auto& offer : offers) {
      if (!s.answered.insert(offer.transfer_id).second) continue;
      p.send(
          engine::command::AnswerFileOffer{.person = offer.sender, .transfer_id = offer.transfer_id, .accept = true});
    }
  }

  // The marks of the person's own lines in the view the window is handed now: what the
  // person sees on the call screen while its hang-up waits.
  void window_sees(Person& p) {
    const auto view = p.shared->view();
    std::lock_guard lock(mutex_);
    for (const auto& entry : view->call.chat) {
      if (!entry.mine) continue;
      if (auto it = line_of_text_.find(entry.text); it != line_of_text_.end()) {
        lines_[it->second].last_mark = entry.delivery;
        lines_[it->second].mark_seen = true;
      }
    }
  }

  void write_line(Person& p, Session& s, std::uint64_t number) {
    std::vector<int> listed;
    for (const auto& row : p.state().participants) {
      for (int i = 0; i < options_.stayers; ++i)
        if (people_[i]->key == row.key) listed.push_back(i);
    }
    const std::string text = std::to_string(p.index) + ":" + std::to_string(number) + ": " + std::string(40, 'x');
    {
      std::lock_guard lock(mutex_);
      s.own_lines[text] = lines_.size();
      line_of_text_[text] = lines_.size();
      lines_.push_back(Line{.sender = p.index,
                            .number = number,
                            .written = Clock::now(),
                            .stayers_listed = std::move(listed),
                            .last_mark = engine::ChatDelivery::Waiting,
                            .mark_seen = false});
    }
    p.send(engine::command::SendChat{.text = text});
  }

  void offer_file(Person& p, std::mt19937& random) {
    const auto path = folder_ / (p.name + "-" + std::to_string(files_offered_.fetch_add(1)) + ".bin");
    std::string bytes(options_.file_bytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    p.send(engine::command::SendFile{.path = path});
  }

  // Hangs up and times it; the view is watched meanwhile (the marks of the last lines).
  void hang_up(Person& p, Session& s) {
    const Time asked = Clock::now();
    p.hanging_up = true;
    p.send(engine::command::HangUp{});
    bool ended = false;
    while (Clock::now() - asked < std::chrono::seconds(60)) {
      if (p.phase() == engine::CallPhase::Idle) {
        ended = true;
        break;
      }
      observe(p, s);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    p.hanging_up = false;
    std::lock_guard lock(mutex_);
    hang_ups_.push_back(HangUp{.person = p.index,
                               .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked),
                               .ended = ended});
  }

  static bool in_media_room(const Person& p) {
    const auto rows = p.state().participants;
    return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.in_media_room; });
  }

  // Admits whoever knocks (the host's driver); each knock once, again after a while.
  void admit_knocks(Person& host, std::map<engine::PersonKey, Time>& admitted) {
    const Time now = Clock::now();
    for (const auto& knock : host.state().knocking) {
      auto it = admitted.find(knock.key);
      if (it != admitted.end() && now - it->second < std::chrono::seconds(3)) continue;
      admitted[knock.key] = now;
      host.send(engine::command::AdmitPerson{.person = knock.key});
    }
  }

  void drive(Person& p, std::stop_token stop) {
    std::mt19937 random(options_.seed * 7919u + static_cast<unsigned>(p.index));
    const auto between = [&](std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
      return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(lo.count(), hi.count())(random));
    };
    const bool stayer = is_stayer(p.index);
    Session s;
    std::uint64_t number = 0;
    std::map<engine::PersonKey, Time> admitted;
    Time next_line = Clock::now() + between(options_.chat_min, options_.chat_max);
    Time next_file = Clock::now() + between(options_.file_every / 2, options_.file_every * 3 / 2);
    Time leave_at = Time::max();
    Time come_at = Clock::now();
    bool in_call = p.index == 0;
    while (!stop.stop_requested()) {
      const Time now = Clock::now();
      if (p.index == 0) admit_knocks(p, admitted);
      if (!in_call) {
        if (quiet_) {
          p.busy = false;
        } else if (now >= come_at) {
          s = Session{.number = s.number + 1, .shown = 0, .own_lines = {}, .answered = {}};
          p.send(engine::command::JoinLink{.link = link_, .name = p.name});
          const bool in = wait_for([&] { return stop.stop_requested() || p.phase() == engine::CallPhase::InCall; },
                                   std::chrono::seconds(60));
          if (stop.stop_requested()) break;
          if (!in) {
            fault(p.name + " was not let in within 60 s (phase " + std::to_string(static_cast<int>(p.phase())) + ")");
            p.send(engine::command::HangUp{});
            wait_for([&] { return p.phase() == engine::CallPhase::Idle; }, std::chrono::seconds(30));
            come_at = Clock::now() + options_.away_max;
            continue;
          }
          joins_.fetch_add(1);
          in_call = true;
          leave_at = stayer ? Time::max() : Clock::now() + between(options_.stay_min, options_.stay_max);
          next_line = Clock::now() + between(options_.chat_min, options_.chat_max);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      observe(p, s);
      if (p.phase() != engine::CallPhase::InCall) {
        fault(p.name + " fell out of the call");
        in_call = false;
        come_at = now + options_.away_max;
        continue;
      }
      // A comer leaves once its media room is up (it sees someone in it), or a minute after
      // it meant to: lines written before that wait for the room, and a hang-up before it
      // drops them together with the view that would mark them.
      if (quiet_ && !stayer) leave_at = std::min(leave_at, now);
      const bool may_leave = in_media_room(p) || now - leave_at > std::chrono::seconds(60);
      if (quiet_) {
        if (stayer) {
          p.busy = false;
        } else if (may_leave) {
          hang_up(p, s);
          in_call = false;
          p.busy = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (now >= leave_at && may_leave) {
        for (int i = 0; i < options_.lines_before_leaving; ++i) write_line(p, s, ++number);
        hang_up(p, s);
        in_call = false;
        come_at = Clock::now() + between(options_.away_min, options_.away_max);
        continue;
      }
      if (now >= next_line) {
        write_line(p, s, ++number);
        next_line = now + between(options_.chat_min, options_.chat_max);
      }
      if (now >= next_file) {
        offer_file(p, random);
        next_file = now + between(options_.file_every / 2, options_.file_every * 3 / 2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ChurnOptions options_;
  MediaServerProcess media_server_;
  TestCa ca_;
  std::unique_ptr<SignalServer> signal_server_;
  std::shared_ptr<engine::SignallingTls> tls_;
  std::string address_;
  std::filesystem::path folder_;
  std::string link_;
  std::vector<std::unique_ptr<Person>> people_;
  std::atomic<bool> quiet_{false};
  std::atomic<int> joins_{0};
  std::atomic<int> files_offered_{0};
  std::atomic<int> files_received_{0};
  std::mutex mutex_;
  std::set<std::pair<int, std::uint64_t>> received_files_;
  std::vector<Line> lines_;
  std::map<std::string, std::size_t> line_of_text_;  // every line's text (unique) -> index in lines_
  std::map<int, std::vector<Received>> received_;
  std::vector<HangUp> hang_ups_;
  std::vector<std::string> faults_;
  // Last: they stop (and join) first, while everything they use is still there.
  std::vector<std::jthread> busy_;
  std::vector<std::jthread> drivers_;
};

}  // namespace vokari::testkit
