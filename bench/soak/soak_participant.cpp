// One person of the long call (soak_bench.cpp), in a process of its own so that its memory
// is its engine's alone: a headless engine with a tone for a voice, on a runtime of its own
// and the real clocks, as the program runs it.
//
//   soak_participant --role=host|stayer|comer --index=N --address=wss://... --signal-ca=FILE
//                    --media-ca=FILE --folder=DIR [--link=LINK] [timings, see `Plan`]
//
// The host opens the room, prints its link and admits whoever knocks; a stayer joins once
// and stays; a comer joins, stays a while, writes a few lines, hangs up and comes back.
// Everyone writes a chat line every chat-min..chat-max ms and offers a file every
// ~file-every ms, and takes every file offered. What happens goes to standard output, a
// line each (times on the system's monotonic clock, the same in every process):
//   link <link> | joined | wrote <n> <ns> | got <sender> <n> <ns> | not_sent <n> |
//   hangup <ms> <0|1 ended> | heap <MB in use> <MB held free> | fault <text> | quiet
// Standard input: "quiet" stops the coming, going, writing and offering (a comer in the
// call hangs up); the end of input hangs up and ends the program.

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "media/factory/runtime.h"
#include "platform/process/processes.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/file_transfer.h"
#include "src/proto/keys.h"
#include "testing/call_demo/headless_media.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "utils/async/spawn.h"

namespace {

using namespace vokari;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using ms = std::chrono::milliseconds;

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
std::int64_t ns_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Plan {
  std::string role;
  int index = 0;
  std::string address, signal_ca, media_ca, link;
  std::filesystem::path folder;
  ms chat_min{500}, chat_max{1500}, file_every{60'000}, stay_min{20'000}, stay_max{120'000}, away_min{1000},
      away_max{8000};
  std::size_t file_bytes = 256 << 10;
  int lines_before_leaving = 3;
  std::chrono::seconds report_every{10};
};

std::optional<Plan> read_plan(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) return std::nullopt;
    args[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  const auto number = [&](const char* key, std::int64_t fallback) {
    auto it = args.find(key);
    std::int64_t v = fallback;
    if (it != args.end()) std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    return v;
  };
  Plan p;
  p.role = args["role"];
  p.index = static_cast<int>(number("index", 0));
  p.address = args["address"];
  p.signal_ca = args["signal-ca"];
  p.media_ca = args["media-ca"];
  p.link = args["link"];
  p.folder = args["folder"];
  p.chat_min = ms(number("chat-min", p.chat_min.count()));
  p.chat_max = ms(number("chat-max", p.chat_max.count()));
  p.file_every = ms(number("file-every", p.file_every.count()));
  p.stay_min = ms(number("stay-min", p.stay_min.count()));
  p.stay_max = ms(number("stay-max", p.stay_max.count()));
  p.away_min = ms(number("away-min", p.away_min.count()));
  p.away_max = ms(number("away-max", p.away_max.count()));
  p.file_bytes = static_cast<std::size_t>(number("file-bytes", static_cast<std::int64_t>(p.file_bytes)));
  p.report_every = std::chrono::seconds(number("report-every", p.report_every.count()));
  if (p.role != "host" && p.role != "stayer" && p.role != "comer") return std::nullopt;
  if (p.address.empty() || p.folder.empty() || (p.role != "host" && p.link.empty())) return std::nullopt;
  return p;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard input, read on a thread of its own: "quiet", and its end.
struct Orders {
  std::atomic<bool> quiet{false};
  std::atomic<bool> end{false};
  std::jthread reader{[this](std::stop_token stop) {
    std::string line;
    while (!stop.stop_requested()) {
      pollfd in{.fd = 0, .events = POLLIN, .revents = 0};
      if (::poll(&in, 1, 200) <= 0) continue;
      if (!std::getline(std::cin, line)) break;
      if (line == "quiet") quiet = true;
    }
    quiet = true;
    end = true;
  }};
};

class Person {
 public:
  explicit Person(const Plan& plan) : plan_(plan), random_(7919u + static_cast<unsigned>(plan.index)) {
    auto tls = engine::SignallingTls::create({file_text(plan.signal_ca)});
    if (!tls) throw std::runtime_error("signalling authority refused");
    key_ = identity_.public_key();
    shared_ = std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(key_));
    clock_ = std::make_shared<rt::SystemClock>(pool_.get_executor());
    engine::EngineInputs in = testkit::test_engine_inputs(identity_, plan.address, shared_, *tls,
                                                          testkit::tone_media(300.0 + 100.0 * plan.index, output_));
    engine_ = std::make_unique<engine::CallEngine>(std::move(in), *clock_);
    engine_->media_room.join_setup = [ca = file_text(plan.media_ca)](room::RoomOptions& o,
                                                                     rtc_engine::SessionEnvironment& env) {
      o.rtc_configuration = media::testkit::host_only_config();
      env.signal.extra_ca_pem = {ca};
    };
    std::filesystem::create_directories(plan.folder);
    engine_->files.downloads_folder = plan.folder;
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    commands_ = std::move(tx);
    loop_ = rt::spawn(pool_.get_executor(), engine::engine_loop(*engine_, std::move(rx), {}), "loop");
  }

  ~Person() {
    send(engine::command::HangUp{});
    wait_for([&] { return phase() == engine::CallPhase::Idle; }, std::chrono::seconds(30));
    commands_.reset();
    wait_for([&] { return loop_.finished(); }, std::chrono::seconds(30));
    engine_.reset();
  }

  void run(Orders& orders) {
    const bool host = plan_.role == "host";
    const bool stayer = plan_.role != "comer";
    bool in_call = false;
    bool said_quiet = false;
    Time leave_at = Time::max(), come_at = Clock::now();
    Time next_line = Time::max(), next_file = Time::max();
    Time next_report = Clock::now();
    if (host) {
      send(engine::command::OpenRoom{.name = name()});
      if (!wait_for([&] { return phase() == engine::CallPhase::InCall; }, std::chrono::seconds(60)))
        throw std::runtime_error("the room did not open");
      say("link " + shared_->lock()->invite_link);
      say("joined");
      in_call = true;
      next_line = Clock::now() + between(plan_.chat_min, plan_.chat_max);
      next_file = Clock::now() + between(plan_.file_every / 2, plan_.file_every * 3 / 2);
    }
    while (!orders.end) {
      const Time now = Clock::now();
      if (now >= next_report) {
        // In use, and held free by the allocator's arenas.
        const struct mallinfo2 heap = mallinfo2();
        say("heap " + std::to_string(static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0)) + " " +
            std::to_string(static_cast<double>(heap.fordblks) / (1024.0 * 1024.0)));
        next_report = now + plan_.report_every;
      }
      if (host) admit_knocks();
      if (orders.quiet && !said_quiet && (!in_call || stayer)) {
        say("quiet");
        said_quiet = true;
      }
      if (!in_call) {
        if (!orders.quiet && now >= come_at) {
          shown_ = 0;
          answered_.clear();
          send(engine::command::JoinLink{.link = plan_.link, .name = name()});
          if (!wait_for([&] { return orders.end || phase() == engine::CallPhase::InCall; }, std::chrono::seconds(60))) {
            say("fault not let in within 60 s");
            send(engine::command::HangUp{});
            wait_for([&] { return phase() == engine::CallPhase::Idle; }, std::chrono::seconds(30));
            come_at = Clock::now() + plan_.away_max;
            continue;
          }
          if (orders.end) break;
          say("joined");
          in_call = true;
          leave_at = stayer ? Time::max() : Clock::now() + between(plan_.stay_min, plan_.stay_max);
          next_line = Clock::now() + between(plan_.chat_min, plan_.chat_max);
          next_file = Clock::now() + between(plan_.file_every / 2, plan_.file_every * 3 / 2);
        }
        std::this_thread::sleep_for(ms(5));
        continue;
      }
      observe();
      if (phase() != engine::CallPhase::InCall) {
        say("fault fell out of the call");
        in_call = false;
        come_at = now + plan_.away_max;
        continue;
      }
      if (orders.quiet && !stayer) leave_at = std::min(leave_at, now);
      const bool may_leave = in_media_room() || now - leave_at > std::chrono::seconds(60);
      if (now >= leave_at && may_leave) {
        if (!orders.quiet)
          for (int i = 0; i < plan_.lines_before_leaving; ++i) write_line();
        hang_up();
        in_call = false;
        come_at = Clock::now() + between(plan_.away_min, plan_.away_max);
        continue;
      }
      if (!orders.quiet && now >= next_line) {
        write_line();
        next_line = now + between(plan_.chat_min, plan_.chat_max);
      }
      if (!orders.quiet && now >= next_file) {
        offer_file();
        next_file = now + between(plan_.file_every / 2, plan_.file_every * 3 / 2);
      }
      std::this_thread::sleep_for(ms(5));
    }
  }

 private:
  std::string name() const { return (plan_.role == "comer" ? "Va" : "Fija") + std::to_string(plan_.index); }
  engine::CallPhase phase() const { return shared_->lock()->phase; }
  void send(engine::CallCommand c) const { (void)commands_.send(std::move(c)); }
  ms between(ms lo, ms hi) { return ms(std::uniform_int_distribution<std::int64_t>(lo.count(), hi.count())(random_)); }

  static bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(ms(5));
    }
    return done();
  }

  bool in_media_room() const {
    const auto rows = shared_->lock()->participants;
    return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.in_media_room; });
  }

  void admit_knocks() {
    const Time now = Clock::now();
    for (const auto& knock : shared_->lock()->knocking) {
      auto it = admitted_.find(knock.key);
      if (it != admitted_.end() && now - it->second < std::chrono::seconds(3)) continue;
      admitted_[knock.key] = now;
      send(engine::command::AdmitPerson{.person = knock.key});
    }
  }

  // What the view shows: lines from others (as they first appear), "not sent" marks of
  // the person's own lines, and file offers (taken).
  void observe() {
    std::vector<engine::PendingFileOffer> offers;
    std::vector<std::string> lines;
    {
      auto state = shared_->lock();
      const std::uint64_t total = state->chat_dropped + state->chat.size();
      const std::uint64_t ns = static_cast<std::uint64_t>(ns_now());
      for (std::uint64_t i = std::max<std::uint64_t>(shown_, state->chat_dropped); i < total; ++i) {
        const auto& entry = state->chat[i - state->chat_dropped];
        if (entry.mine) continue;
        int sender = 0;
        std::uint64_t number = 0;
        const char* end = entry.text.data() + entry.text.size();
        auto a = std::from_chars(entry.text.data(), end, sender);
        if (a.ec != std::errc{} || a.ptr == end || *a.ptr != ':') continue;
        if (std::from_chars(a.ptr + 1, end, number).ec != std::errc{}) continue;
        lines.push_back("got " + std::to_string(sender) + " " + std::to_string(number) + " " + std::to_string(ns));
      }
      shown_ = total;
      // Marks come within a minute of the line: only the newest lines are read.
      const std::size_t size = state->chat.size();
      for (std::size_t i = size > kMarkedLines ? size - kMarkedLines : 0; i < size; ++i) {
        const auto& entry = state->chat[i];
        if (!entry.mine || entry.delivery != engine::ChatDelivery::NotSent) continue;
        auto it = own_.find(entry.text);
        if (it != own_.end() && !it->second.second) {
          it->second.second = true;
          lines.push_back("not_sent " + std::to_string(it->second.first));
        }
      }
      offers = state->file_offers;
    }
    for (const auto& line : lines) say(line);
    // Offers answered and no longer shown are forgotten.
    std::erase_if(answered_, [&](std::uint32_t id) {
      return std::none_of(offers.begin(), offers.end(), [&](const auto& o) { return o.transfer_id == id; });
    });
    for (const auto& offer : offers) {
      if (!answered_.insert(offer.transfer_id).second) continue;
      send(engine::command::AnswerFileOffer{.person = offer.sender, .transfer_id = offer.transfer_id, .accept = true});
    }
  }

  void write_line() {
    const std::uint64_t number = ++written_;
    const std::string text = std::to_string(plan_.index) + ":" + std::to_string(number) + ": " + std::string(40, 'x');
    own_[text] = {number, false};
    own_order_.push_back(text);
    // The harness keeps no more than the engine shows marks for.
    if (own_order_.size() > kMarkedLines) {
      own_.erase(own_order_.front());
      own_order_.pop_front();
    }
    say("wrote " + std::to_string(number) + " " + std::to_string(ns_now()));
    send(engine::command::SendChat{.text = text});
  }

  void offer_file() {
    const auto path = plan_.folder / ("out-" + std::to_string(++files_) + ".bin");
    std::string bytes(plan_.file_bytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(random_());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    send(engine::command::SendFile{.path = path});
    // The previous file has gone (or failed) by now; the folder keeps one at a time.
    std::error_code ignored;
    if (files_ > 1) std::filesystem::remove(plan_.folder / ("out-" + std::to_string(files_ - 1) + ".bin"), ignored);
  }

  void hang_up() {
    const Time asked = Clock::now();
    send(engine::command::HangUp{});
    bool ended = false;
    while (Clock::now() - asked < std::chrono::seconds(60)) {
      if (phase() == engine::CallPhase::Idle) {
        ended = true;
        break;
      }
      observe();
      std::this_thread::sleep_for(ms(2));
    }
    say("hangup " + std::to_string(std::chrono::duration_cast<ms>(Clock::now() - asked).count()) + " " +
        (ended ? "1" : "0"));
  }

  Plan plan_;
  std::mt19937 random_;
  proto::Identity identity_ = proto::generate_identity();
  engine::PersonKey key_{};
  engine::SharedCallHandle shared_;
  std::shared_ptr<testkit::MixerRecording> output_ = std::make_shared<testkit::MixerRecording>();
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<rt::SystemClock> clock_;
  std::unique_ptr<engine::CallEngine> engine_;
  rt::QueueSender<engine::CallCommand> commands_;
  rt::JoinHandle<void> loop_;
  std::map<engine::PersonKey, Time> admitted_;
  std::uint64_t shown_ = 0;
  std::set<std::uint32_t> answered_;
  // The newest own lines: text -> number and whether it was marked "not sent".
  static constexpr std::size_t kMarkedLines = 1000;
  std::map<std::string, std::pair<std::uint64_t, bool>> own_;
  std::deque<std::string> own_order_;
  std::uint64_t written_ = 0;
  std::uint64_t files_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto plan = read_plan(argc, argv);
  if (!plan) {
    std::fprintf(stderr, "soak_participant: missing or wrong arguments\n");
    return 2;
  }
  // As the program's start does, before any thread: the allocator's pools are bounded.
  platform::bound_memory_pools();
  media::media_runtime_set_options(media::testkit::loopback_factory_options());
  try {
    Orders orders;
    {
      Person person(*plan);
      person.run(orders);
    }
    say("ended");
  } catch (const std::exception& e) {
    say(std::string("fault ") + e.what());
    return 1;
  }
  return 0;
}
