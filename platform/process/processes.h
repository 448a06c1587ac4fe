#pragma once
// The running program and the other processes of this machine, as /proc shows them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace vokari::platform {

// The path of the running executable; none when the system cannot tell.
std::optional<std::filesystem::path> running_executable();

// Starts the program at `path` as a process of its own, without arguments (its name as
// the only one), with this process's environment and standard streams and no other open
// descriptor of it; the new process is not waited for.
// The error says why it could not be started.
std::error_code start_program(const std::filesystem::path& path);

// Ends this process at once with `code`: no destructors, no exit handlers, nothing
// flushed but what the caller flushed.
[[noreturn]] void end_process_now(int code);

// Hands the memory the allocator holds free (freed, kept for later) back to the system.
// With many threads the allocator keeps one pool per thread group; what a call frees in
// one of them is otherwise kept there for good, and the resident size climbs through a long
// call whose memory in use stays flat.
void return_free_memory();

// Keeps the allocator to a few pools for the whole process; called once at start, before
// any thread runs. Left to itself the allocator gives threads that meet at its lock new
// pools, up to eight per core; each pool keeps what its threads freed in pages a few live
// blocks still pin, where a trim cannot reach. Every share starts and ends a dozen
// threads (capture, encoder, the media library's send stream), so a busy machine spreads
// them over more and more pools and the resident size climbs with each share while the
// memory in use does not.
void bound_memory_pools();

// The real user id of this process.
std::uint32_t current_user_id();

// What a process is, as far as the decision to end it needs.
struct ProcessFacts {
  std::uint32_t pid = 0;
  // Its real and effective user ids.
  std::uint32_t uid = 0;
  std::uint32_t euid = 0;
  // The executable it runs (a file deleted since it started keeps the path it had).
  std::filesystem::path executable;
};

// What rules a process out before its facts are read, for the searches below: the owner
// of its /proc folder (its effective user; root for a process that made itself
// undumpable, whose executable its user cannot read either) and the file name of its
// executable (ASCII letters in any case when `name_ignores_case`). A process the sieve
// lets through is still judged by the caller's choice on its full facts.
struct ProcessSieve {
  std::optional<std::uint32_t> owner;  // none: any
  std::string_view executable_name;    // empty: any
  bool name_ignores_case = false;
};

// The first other process for which `chosen` is true, as /proc shows it now; this process
// is never offered, nor processes whose executable cannot be read, nor those `sieve`
// rules out.
std::optional<ProcessFacts> find_process(const std::function<bool(const ProcessFacts&)>& chosen,
                                         const ProcessSieve& sieve = {});

// Ends at once (SIGKILL) every other process for which `chosen` is true, and waits up to
// `wait` until they have all gone. This process is never chosen. Processes whose
// executable cannot be read (those of other users, unless this one may read them) are
// not offered. A process id reused between the look and the signal is never hit: the
// process is held by a descriptor of its own before its facts are read (the sieve looks
// before that, and only rules processes out). Gives the number of processes signalled.
std::size_t kill_processes(const std::function<bool(const ProcessFacts&)>& chosen,
                           std::chrono::milliseconds wait = std::chrono::seconds(5), const ProcessSieve& sieve = {});

}  // namespace vokari::platform
