#pragma once
// A private sound server for tests: PulseAudio in user mode with its own runtime folder,
// a configuration of null sinks, and the environment pointed at it. Tones are played
// into it by `pacat` clients, and checked by their energy at one frequency.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vokari::testkit {

// Starts `args` with `env` added to this process's environment, its stdin from `in`
// (/dev/null when negative) and its stdout to `output` (away when negative). The child ends
// with this process (SIGTERM on its death).
inline pid_t spawn_with_input(const std::vector<std::string>& args, const std::vector<std::string>& env, int in,
                              int output = -1) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    dup2(in >= 0 ? in : null_in, STDIN_FILENO);
    dup2(output >= 0 ? output : null_out, STDOUT_FILENO);
    dup2(null_out, STDERR_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_in);
  close(null_out);
  return pid;
}

// As above, with stdin from the file `input` when one is named.
inline pid_t spawn_process(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const std::string& input = {}, int output = -1) {
  const int in = input.empty() ? -1 : open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn_with_input(args, env, in, output);
  if (in >= 0) close(in);
  return pid;
}

// Starts `args` outside this process's tree, its stdin from `in`: an intermediate child
// starts it and ends at once, so it is nobody's descendant here. It ends when stopped, when
// its input ends, or when the sound server it plays to goes away.
inline pid_t spawn_orphan(const std::vector<std::string>& args, int in) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // It stays in this session: a session of its own is a scheduling group of its own,
      // and a new group with one task was seen to wait minutes for its first slice on cores
      // that others keep busy (the player then never played).
      dup2(in, STDIN_FILENO);
      dup2(null_out, STDOUT_FILENO);
      dup2(null_out, STDERR_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    (void)!write(fds[1], &pid, sizeof pid);
    _exit(0);
  }
  close(fds[1]);
  close(null_out);
  pid_t pid = -1;
  if (read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  close(fds[0]);
  int status = 0;
  waitpid(middle, &status, 0);
  return pid;
}

inline pid_t spawn_orphan(const std::vector<std::string>& args, const std::string& input) {
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn_orphan(args, in);
  if (in >= 0) close(in);
  return pid;
}

// Writes `bytes` into `out` over and over from a child of its own, until the reader at the
// other end goes away or this process ends. Nothing but write(2) runs in the child, so it
// is safe to fork from a process with threads.
inline pid_t spawn_repeater(std::span<const char> bytes, int out) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    for (;;) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);  // the reader is gone
        at += static_cast<std::size_t>(n);
      }
    }
  }
  return pid;
}

// Asks `pid` to end and reaps it; one that has not ended 5 s after SIGTERM is killed, so a
// server or player stuck on its way out cannot hold the test forever.
inline void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

class PulseServer {
 public:
  struct Sink {
    std::string name;
    uint32_t rate = 48'000;
  };
  struct Options {
    std::vector<Sink> sinks = {{"out"}, {"mic"}};
    // A capture device "microfono" that hears what is played into the sink "mic".
    bool microphone = true;
    // Keep the sinks running (see below); only tests that play nothing may go without.
    bool keep_running = true;
  };

  PulseServer() : PulseServer(Options{}) {}
  explicit PulseServer(const Options& options) {
    // Under TMPDIR (else /tmp); its socket's path must stay within a Unix socket's 107 bytes.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vokari-pulse-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    const std::string socket = dir_ + "/native";
    std::filesystem::create_directories(dir_ + "/runtime");
    std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
    {
      std::ofstream script(dir_ + "/server.pa");
      // A null sink that nobody plays to sleeps in long blocks and answers a new stream only
      // after up to 2 s; a low-latency loop from a silent source (no owning process) keeps
      // each one running. The silent source is one more capture device.
      if (options.keep_running)
        script << "load-module module-null-source source_name=silencio rate=48000"
                  " description=silencio\n";
      for (const auto& sink : options.sinks) {
        script << "load-module module-null-sink sink_name=" << sink.name << " rate=" << sink.rate
               << " sink_properties=device.description=" << sink.name << "\n";
        if (options.keep_running)
          script << "load-module module-loopback source=silencio sink=" << sink.name
                 << " latency_msec=10 source_dont_move=true sink_dont_move=true\n";
      }
      if (options.microphone)
        script << "load-module module-remap-source source_name=microfono master=mic.monitor"
                  " source_properties=device.description=Microfono\n"
                  "set-default-source microfono\n";
      if (!options.sinks.empty()) script << "set-default-sink " << options.sinks.front().name << "\n";
      // Last, so that the socket's existence means everything above is in place.
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n";
    }
    // The sinks keep the rate they were made with, whatever their streams play at.
    if (!options.sinks.empty()) {
      std::filesystem::create_directories(dir_ + "/config/pulse");
      std::ofstream conf(dir_ + "/config/pulse/daemon.conf");
      conf << "default-sample-rate = " << options.sinks.front().rate << "\n"
           << "alternate-sample-rate = " << options.sinks.front().rate << "\n";
    }
    pid_ =
        spawn_process({"pulseaudio", "-n", "-F", dir_ + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
                       "--use-pid-file=no", "--disallow-exit", "--log-target=file:" + dir_ + "/server.log", "-v"},
                      {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/runtime", "XDG_CONFIG_HOME=" + dir_ + "/config"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !accepts(socket))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!accepts(socket)) return;
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
    if (options.keep_running)
      for (const auto& sink : options.sinks)
        if (!wait_until_running(sink.name)) return;
    server_ = "unix:" + socket;
  }

  ~PulseServer() {
    stop_process(pid_);
    unsetenv("PULSE_SERVER");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return !server_.empty(); }
  const std::string& dir() const { return dir_; }

  // Plays a stereo sine of `frequency` Hz (amplitude 0.5) into `sink` from a client of
  // its own, until the returned player is stopped or destroyed: one second of it, looped
  // (seamless for whole hertz), so that it lasts however slowly the test goes.
  class Player {
   public:
    Player() = default;
    Player(pid_t pid, bool orphan, pid_t feeder = -1) : pid_(pid), feeder_(feeder), orphan_(orphan) {}
    Player(Player&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), feeder_(std::exchange(other.feeder_, -1)), orphan_(other.orphan_) {}
    Player& operator=(Player&& other) noexcept {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      feeder_ = std::exchange(other.feeder_, -1);
      orphan_ = other.orphan_;
      return *this;
    }
    ~Player() { stop(); }
    void stop() {
      if (orphan_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        // Not our child: wait until it is gone.
        for (int i = 0; i < 500 && kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pid_ = -1;
      }
      stop_process(pid_);
      stop_process(feeder_);
    }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

   private:
    pid_t pid_ = -1;
    pid_t feeder_ = -1;  // our child that keeps the player's input full
    bool orphan_ = false;
  };

  // `outside` starts the player outside this process's tree (another program's sound).
  Player play_tone(const std::string& sink, double frequency, uint32_t rate = 48'000, bool outside = false) {
    std::vector<float> samples;
    samples.reserve(2 * std::size_t{rate});
    for (uint32_t i = 0; i < rate; ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate));
      samples.push_back(v);
      samples.push_back(v);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t feeder = spawn_repeater(
        std::span(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)), fds[1]);
    close(fds[1]);
    const std::vector<std::string> args = {"pacat",
                                           "--playback",
                                           "--raw",
                                           "--device=" + sink,
                                           "--format=float32le",
                                           "--channels=2",
                                           "--rate=" + std::to_string(rate),
                                           "--latency-msec=20"};
    const pid_t pid = outside ? spawn_orphan(args, fds[0]) : spawn_with_input(args, {}, fds[0]);
    close(fds[0]);
    return Player(pid, outside, feeder);
  }

 private:
  // A fresh null sink renders its first block of up to 2 s before it follows the latency
  // its streams ask for: wait until its monitor has delivered.
  static bool wait_until_running(const std::string& sink) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t recorder = spawn_process({"pacat", "--record", "--raw", "--device=" + sink + ".monitor", "--format=s16le",
                                    "--channels=2", "--rate=48000", "--latency-msec=10"},
                                   {}, {}, fds[1]);
    close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    char byte = 0;
    const bool delivered = poll(&ready, 1, 10'000) == 1 && read(fds[0], &byte, 1) == 1;
    // The pipe goes first: a recorder blocked writing into a full pipe would otherwise
    // never get back to the SIGTERM it is sent.
    close(fds[0]);
    stop_process(recorder);
    return delivered;
  }

  static bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
};

// Amplitude of the `frequency` component of `samples` (one channel, or every `stride`-th
// sample of an interleaved signal), by the Goertzel filter: about A for a sine of
// amplitude A at that frequency, near 0 without one.
inline double tone_amplitude(std::span<const float> samples, double rate, double frequency, std::size_t stride = 1) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < samples.size(); i += stride, ++n) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (n == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The tone's amplitude as heard most of the time: the median of `tone_amplitude` over
// 20 ms blocks, so that a short gap (which shifts the phase) does not cancel the halves.
inline double tone_level(std::span<const float> samples, double rate, double frequency, std::size_t stride = 1) {
  const auto block = static_cast<std::size_t>(rate / 50) * stride;
  std::vector<double> levels;
  for (std::size_t at = 0; at + block <= samples.size(); at += block)
    levels.push_back(tone_amplitude(samples.subspan(at, block), rate, frequency, stride));
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

inline double tone_level(std::span<const int16_t> samples, double rate, double frequency, std::size_t stride = 1) {
  std::vector<float> scaled(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) scaled[i] = samples[i] / 32768.0f;
  return tone_level(scaled, rate, frequency, stride);
}

inline double tone_amplitude(std::span<const int16_t> samples, double rate, double frequency, std::size_t stride = 1) {
  std::vector<float> scaled(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) scaled[i] = samples[i] / 32768.0f;
  return tone_amplitude(scaled, rate, frequency, stride);
}

}  // namespace vokari::testkit
