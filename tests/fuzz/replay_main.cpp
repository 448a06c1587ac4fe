// Runs a fuzz target's entry point (LLVMFuzzerTestOneInput) without libFuzzer, where the
// libraries are instrumented by the address sanitizer but not built for libFuzzer (the
// address sanitizer's build): every file of the given folders once, then random changes of
// them (bits and bytes changed, stretches cut, copied or joined with another input) until
// the time is up. No coverage guides the changes; the seeds hold the structure. A finding
// ends the program through the sanitizer (or an input that runs past the time-out), with
// the input written to the file -artifact names.
//
//   replay_fuzz_<name> [-seconds=N] [-seed=N] [-timeout=S] [-artifact=PATH] FOLDER...

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input being run, for the sanitizer's death callback and the time-out.
std::vector<std::uint8_t> g_input;
std::string g_artifact = "replay-crash";

void write_input() {
  const int fd = ::open(g_artifact.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_input.size()) {
    const ssize_t n = ::write(fd, g_input.data() + done, g_input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  constexpr char kSaid[] = "replay: the input is in the artifact file\n";
  (void)!::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
}

void on_timeout(int) {
  constexpr char kSaid[] = "replay: an input ran past the time-out\n";
  (void)!::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
  write_input();
  ::_exit(70);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_size) : random_(seed), max_size_(max_size) {}

  // One to five random changes of `input`; `other` may be joined in.
  void mutate(std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& other) {
    const int changes = 1 + static_cast<int>(below(5));
    for (int i = 0; i < changes; ++i) change(input, other);
    if (input.size() > max_size_) input.resize(max_size_);
  }

 private:
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  void change(std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& other) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x40, 0x20, 0x10};
    switch (below(8)) {
      case 0:  // a bit
        if (!in.empty()) in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // a byte
        if (!in.empty()) in[below(in.size())] = static_cast<std::uint8_t>(below(256));
        break;
      case 2:  // a byte at an edge of its range
        if (!in.empty()) in[below(in.size())] = kInteresting[below(std::size(kInteresting))];
        break;
      case 3: {  // a stretch cut out
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(in.size() - at, 64));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // random bytes put in
        const std::size_t at = below(in.size() + 1);
        std::vector<std::uint8_t> bytes(1 + below(16));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 5: {  // a stretch copied elsewhere
        if (in.empty()) break;
        const std::size_t from = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(in.size() - from, 64));
        const std::vector<std::uint8_t> piece(in.begin() + static_cast<std::ptrdiff_t>(from),
                                              in.begin() + static_cast<std::ptrdiff_t>(from + n));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 6: {  // this input's start joined to another's end
        const std::size_t keep = below(in.size() + 1);
        const std::size_t from = below(other.size() + 1);
        in.resize(keep);
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // a length or count of 16 or 32 bits at an edge of its range
        if (in.size() < 4) break;
        const std::size_t at = below(in.size() - 3);
        const std::uint32_t values[] = {0,           1,           0xffffffffu,
                                        0x7fffffffu, 0x80000000u, static_cast<std::uint32_t>(in.size())};
        const std::uint32_t v = values[below(std::size(values))];
        const bool wide = below(2) == 0;
        for (std::size_t i = 0; i < (wide ? 4u : 2u); ++i) {
          const std::size_t shift = below(2) == 0 ? 8 * i : 8 * ((wide ? 3 : 1) - i);  // either byte order
          in[at + i] = static_cast<std::uint8_t>(v >> shift);
        }
        break;
      }
    }
  }

  std::mt19937_64 random_;
  std::size_t max_size_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  int timeout = 10;
  std::vector<std::filesystem::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("-seconds=")) {
      seconds = std::atof(argv[i] + 9);
    } else if (a.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (a.starts_with("-timeout=")) {
      timeout = std::atoi(argv[i] + 9);
    } else if (a.starts_with("-artifact=")) {
      g_artifact = std::string(a.substr(10));
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "replay: unknown option %s\n", argv[i]);
      return 2;
    } else {
      folders.emplace_back(a);
    }
  }
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.is_regular_file()) seeds.push_back(read_file(entry.path()));
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  std::size_t largest = 0;
  for (const auto& s : seeds) largest = std::max(largest, s.size());

  __sanitizer_set_death_callback(write_input);
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_timeout;
  sigaction(SIGALRM, &alarm_action, nullptr);
  auto run = [&] {
    // The time-out's clock runs while this input does (a fresh alarm for each).
    const itimerval limit{{0, 0}, {timeout, 0}};
    setitimer(ITIMER_REAL, &limit, nullptr);
    LLVMFuzzerTestOneInput(g_input.data(), g_input.size());
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  };

  for (const auto& s : seeds) {
    g_input = s;
    run();
  }
  Mutator mutator(seed, std::max<std::size_t>(4096, 2 * largest));
  std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ull);
  std::uniform_int_distribution<std::size_t> which(0, seeds.size() - 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = seeds.size();
  std::vector<std::uint8_t> last;
  while (std::chrono::steady_clock::now() < end) {
    // Half of the time a change of the last input, so changes add up.
    g_input = (runs % 2 == 0 && !last.empty()) ? last : seeds[which(pick)];
    mutator.mutate(g_input, seeds[which(pick)]);
    last = g_input;
    run();
    ++runs;
  }
  std::printf("replay: %llu inputs from %zu seeds in %.0f s (seed %llu)\n", static_cast<unsigned long long>(runs),
              seeds.size(), seconds, static_cast<unsigned long long>(seed));
  return 0;
}
