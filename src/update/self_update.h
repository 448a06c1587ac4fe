#pragma once
// Self-update: the signed manifest on the download host, the download of the new
// executable beside the running one, the swap, and the two threads that run them
// ("version" at start, "actualizar" when the user accepts an offer).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/store/held_folder.h"
#include "src/proto/keys.h"
#include "src/update/https_get.h"
#include "src/update/update_error.h"
#include "src/update/update_state.h"

namespace vokari::update {

// The paths on the download host.
inline constexpr std::string_view kManifestPath = "/vokari-latest.txt";
inline constexpr std::string_view kExecutablePath = "/Vokari.exe";

inline constexpr std::size_t kManifestMaxBytes = 1024;
inline constexpr std::uint64_t kExecutableMaxBytes = 200ull * 1024 * 1024;

// The download host of this build (the VOKARI_UPDATE_HOST setting), port 443, the
// compiled-in roots only.
DownloadHost download_host();

// Time limits of the two downloads: the manifest within 15 s in all, the executable
// 30 s at most per piece; 10 s to connect.
GetLimits manifest_limits();
GetLimits executable_limits();

// Either an offer, nothing (the same or an older version), or the error.
using CheckResult = std::expected<std::optional<UpdateOffer>, UpdateError>;

// Reads a downloaded manifest: at most 1024 bytes of UTF-8, three lines (line feed, one
// carriage return before it allowed) trimmed of white space, signed by `key`, naming a
// version newer than `running_version`.
CheckResult read_manifest(std::string_view body, const proto::PublicKey& key, std::string_view running_version);

// Fetches and reads the manifest. The product passes the built-in update key and the
// client's version; tests pass their own key.
CheckResult check_update(const DownloadHost& from, const proto::PublicKey& key, std::string_view running_version,
                         const GetLimits& limits = manifest_limits(), std::stop_token stop = {});

// Downloads the executable as `name` in `folder`, at most `limits.max_body` bytes in
// pieces, hashing as it writes, and waits until it is on the storage device. The file is
// new and owner-only (mode 0600): a file already at `name` is replaced, never written
// through (it may be a hard link), and a symbolic link there is refused. The SHA-256 of
// what was written, as 64 lower-case hexadecimal digits, and the still open file.
struct Download {
  std::string sha256_hex;
  platform::FileHandle file;
};
std::expected<Download, UpdateError> download_executable(const DownloadHost& from, platform::HeldFolder& folder,
                                                         const std::string& name, const GetLimits& limits,
                                                         std::stop_token stop = {});
// The same into `new_file`, whose folder is opened with no link anywhere on its path.
std::expected<Download, UpdateError> download_executable(const DownloadHost& from,
                                                         const std::filesystem::path& new_file, const GetLimits& limits,
                                                         std::stop_token stop = {});

// How the swap renames files inside the program folder; tests put a failure in here.
using RenameFn = std::function<std::error_code(platform::HeldFolder&, const std::string&, const std::string&)>;
std::error_code rename_file(platform::HeldFolder& folder, const std::string& from, const std::string& to);

// Everything of an update but starting the new program, inside the program folder opened
// with no link anywhere on its path: downloads into `<exe>.nuevo`, checks the hash
// against the offer, makes that very file runnable, keeps the running file as
// `<exe>.anterior` and puts the new one at `exe` (a failed second rename is undone). The
// file installed is the one hashed: a file put in its place before or during the swap is
// refused and the swap undone. The error when it did not get that far.
std::expected<void, UpdateError> install_update(const UpdateOffer& offer, const DownloadHost& from,
                                                const std::filesystem::path& exe, const GetLimits& limits,
                                                const RenameFn& rename = rename_file, std::stop_token stop = {});

// What the process does once the new executable has started, just before it ends
// (the window's hang-up).
using BeforeExit = std::function<void()>;

// Installs the update beside the running executable, starts it without arguments and ends
// this process with exit code 0. Returns only with the error.
UpdateError apply_update(const UpdateOffer& offer, const DownloadHost& from, const BeforeExit& before_exit,
                         const GetLimits& limits = executable_limits(), std::stop_token stop = {});

// The body of "version": checks once with `key` (the program's: the built-in key) against
// the client's version; an offer replaces the state's offer, anything else leaves the
// state as it is.
void update_check_thread(const std::shared_ptr<UpdateState>& state, const DownloadHost& from,
                         const proto::PublicKey& key, std::stop_token stop = {});

// The body of "actualizar": applies the offer; on an error clears the updating flag and
// keeps the error's Spanish text (`user_text`) as the status text.
void update_apply_thread(const UpdateOffer& offer, const std::shared_ptr<UpdateState>& state, const DownloadHost& from,
                         const BeforeExit& before_exit, std::stop_token stop = {});

// The two update threads of the application. Dropping it asks a running download to stop
// and waits for the threads, which then end at once.
class UpdateThreads {
 public:
  UpdateThreads(std::shared_ptr<UpdateState> state, DownloadHost from, proto::PublicKey key, BeforeExit before_exit);

  // Called on the update thread each time it has changed the record (the window's wake-up);
  // set before anything starts.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }
  // Starts "version". A failure to start it is ignored.
  void start_check();
  // The user accepted the offer: when there is one and no update runs, sets the updating
  // flag and starts "actualizar" with the offer. Whether it started one.
  bool accept_offer();
  // Starts "actualizar" with the record's offer once the window has set the updating flag
  // itself. Without an offer, or when the thread cannot start, the flag is cleared again.
  // Whether it started.
  bool start_apply();

 private:
  std::shared_ptr<UpdateState> state_;
  DownloadHost from_;
  proto::PublicKey key_;
  BeforeExit before_exit_;
  std::function<void()> changed_;
  std::jthread apply_;
  std::jthread check_;  // declared last: asked to stop and joined first
};

}  // namespace vokari::update
