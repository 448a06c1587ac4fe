/*
 * Checks a signed manifest for a newer version, downloads that version's executable while hashing
 * it, and swaps it in for the running one. A check leaves its offer in the shared UpdateState; an
 * accepted offer goes through install_update, which compares the download's hash with the offer
 * before any file is renamed, and then the new program is started and this process ends. The
 * state's mutex is taken only for short reads and writes, never across network or file work.
 * Within a download, the network thread and a writer thread alternate over one buffer.
 */
#include "src/update/self_update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <memory>
#include <utility>

#include "platform/audio/thread.h"
#include "platform/process/processes.h"
#include "src/shell/layout.h"
#include "src/proto/labels.h"
#include "src/proto/signatures.h"
#include "src/proto/unicode.h"
#include "src/update/version.h"
#include "utils/utf8.h"

#ifndef VOKARI_UPDATE_HOST
#error "VOKARI_UPDATE_HOST must be defined by the build"
#endif

namespace vokari::update {

namespace {

// SHA-256 over pieces, as 64 lower-case hexadecimal digits at the end.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // A null context stands for failure throughout the class: once any step resets it, later add
    // calls do nothing and hex returns an empty string, so a caller needs to check only at the
    // end.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void add(std::span<const std::uint8_t> bytes) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) ctx_.reset();
  }
  // Empty when the hash failed.
  std::string hex() {
    unsigned char digest[32];
    unsigned int size = 0;
    // Finalizing ends the context's use for this hash, so hex is called once, after the last add.
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1 || size != sizeof digest) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
      // The high half of the byte comes first: 0xAF gives 'a' and then 'f', so 32 bytes make 64
      // digits.
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Writes and hashes the pieces of a download on a thread of its own, one piece behind the
// network: while one piece goes to the file, the next one arrives.
class PieceWriter {
 public:
  PieceWriter(platform::FileHandle& file, Sha256& hash, std::size_t piece_size)
      : file_(file), hash_(hash), buffer_(piece_size), thread_([this] { run(); }) {}
  // Joins the thread on paths where finish was not called; after an earlier finish the thread is
  // no longer joinable and this does nothing more.
  ~PieceWriter() { (void)finish(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Hands `bytes` (at most the piece size) over once the previous piece is written; the
  // error of an earlier write, which ends the download.
  std::optional<UpdateError> put(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    // The error is part of the condition because the writer thread ends after a failed write, and
    // nobody would take another piece.
    changed_.wait(lock, [this] { return !full_ || error_; });
    if (error_) return error_;
    // The bytes are copied since the caller's span need not outlive this call, while the write
    // happens later on the other thread.
    std::copy(bytes.begin(), bytes.end(), buffer_.begin());
    length_ = bytes.size();
    full_ = true;
    changed_.notify_all();
    return std::nullopt;
  }

  // Waits until every piece handed over is written; the first write error.
  std::optional<UpdateError> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    // Joined outside the lock, which run needs in order to end. After the join no other thread
    // touches error_, so it is read without the mutex.
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return full_ || done_; });
      // A piece still waiting when done_ is set is written first; the loop ends only when the
      // buffer is empty as well.
      if (!full_) return;
      const std::span<const std::uint8_t> piece(buffer_.data(), length_);
      // The write runs unlocked so that put can be entered meanwhile. The buffer stays untouched
      // because full_ is still true, and put waits for it to become false.
      lock.unlock();
      std::optional<UpdateError> error;
      if (auto ec = file_.write_all(piece)) error = UpdateError::file(ec);
      if (!error) {
        file_.start_writeback();  // the device works while the next piece arrives
        // Only bytes that were written are hashed, in the order they were handed over.
        hash_.add(piece);
      }
      lock.lock();
      full_ = false;
      if (error && !error_) error_ = std::move(error);
      changed_.notify_all();
      if (error_) return;
    }
  }

  platform::FileHandle& file_;
  Sha256& hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> buffer_;
  std::size_t length_ = 0;
  bool full_ = false;
  bool done_ = false;
  std::optional<UpdateError> error_;
  std::thread thread_;  // last: started once the rest is there
};

}  // namespace

DownloadHost download_host() { return DownloadHost{.host = VOKARI_UPDATE_HOST, .port = "443", .extra_ca_pem = {}}; }

GetLimits manifest_limits() {
  // One byte over the limit is read, so that a longer manifest is told from a full one.
  return GetLimits{.connect = std::chrono::seconds(10),
                   .stall = std::chrono::seconds(15),
                   .total = std::chrono::seconds(15),
                   .piece_size = kManifestMaxBytes + 1,
                   .max_body = kManifestMaxBytes + 1};
}

GetLimits executable_limits() {
  // With no overall limit, a slow line may take as long as it needs if each 256 KiB piece arrives
  // within 30 s, roughly 8.7 kB/s. The size cap equals 800 such pieces.
  return GetLimits{.connect = std::chrono::seconds(10),
                   .stall = std::chrono::seconds(30),
                   .total = std::nullopt,
                   .piece_size = 256 * 1024,
                   .max_body = kExecutableMaxBytes};
}

CheckResult read_manifest(std::string_view body, const proto::PublicKey& key, std::string_view running_version) {
  const auto invalid = std::unexpected(UpdateError::of(UpdateError::Kind::ManifestInvalid));
  if (!is_valid_utf8(body)) return invalid;
  // A body of 1025 bytes, the most that manifest_limits lets through, is refused here.
  if (body.size() > kManifestMaxBytes) return invalid;
  // The first three lines, each without its line feed and one carriage return before it.
  std::string_view lines[3];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < 3 && pos < body.size()) {
    // Traced on "1.2\r\nab\nsig": the line feed at 4 gives "1.2" and pos 5, the one at 7 gives
    // "ab" and pos 8, and then none is found, so "sig" runs to the end and pos becomes 11, the
    // body's size.
    const std::size_t end = body.find('\n', pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines[count++] = proto::trim_white_space(line);
    pos = end == std::string_view::npos ? body.size() : end + 1;
  }
  // A last line without a line feed counts, but "a\nb\n" has only two lines. Anything after the
  // third line is not looked at.
  if (count < 3) return invalid;
  // The signature is checked before the version is compared, so a manifest with a bad signature is
  // an error even when it names an old version.
  if (!proto::verify_update_manifest_with_key(key, lines[0], lines[1], lines[2]))
    return std::unexpected(UpdateError::of(UpdateError::Kind::SignatureInvalid));
  if (compare_versions(lines[0], running_version) != std::strong_ordering::greater) return std::nullopt;
  // The lines are views into the body, so the offer takes its own copies.
  return UpdateOffer{.version = std::string(lines[0]), .sha256 = std::string(lines[1])};
}

CheckResult check_update(const DownloadHost& from, const proto::PublicKey& key, std::string_view running_version,
                         const GetLimits& limits, std::stop_token stop) {
  std::string body;
  BodyHandler handler{.start = nullptr,
                      .piece = [&body](std::span<const std::uint8_t> bytes) -> std::optional<UpdateError> {
                        // Pieces are simply joined; the body's growth is bounded by
                        // limits.max_body.
                        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                        return std::nullopt;
                      }};
  if (auto got = https_get(from, kManifestPath, limits, handler, std::move(stop)); !got)
    return std::unexpected(std::move(got.error()));
  return read_manifest(body, key, running_version);
}

std::expected<Download, UpdateError> download_executable(const DownloadHost& from, platform::HeldFolder& folder,
                                                         const std::string& name, const GetLimits& limits,
                                                         std::stop_token stop) {
  // The hash and the file are declared before the writer, which refers to both: locals are
  // destroyed in reverse order, so the writer's thread has been joined before either goes away.
  Sha256 hash;
  if (!hash.ok()) return std::unexpected(UpdateError::of(UpdateError::Kind::NoHash));
  platform::FileHandle file;
  std::optional<PieceWriter> writer;
  BodyHandler handler{.start = [&]() -> std::optional<UpdateError> {
                        // Nobody else may read or run it before its hash has matched.
                        auto opened = folder.replace_file(name, 0600);
                        if (!opened) return UpdateError::file(opened.error());
                        file = std::move(*opened);
                        // The writer's buffer gets the same piece size that https_get is given,
                        // which is what keeps every piece within it.
                        writer.emplace(file, hash, limits.piece_size);
                        return std::nullopt;
                      },
                      .piece = [&](std::span<const std::uint8_t> bytes) { return writer->put(bytes); }};
  auto got = https_get(from, kExecutablePath, limits, handler, std::move(stop));
  // The last piece is written (or the writer has stopped) before anything else.
  std::optional<UpdateError> write_error;
  // The writer exists only if the response started and the file opened. Its thread must have ended
  // before the file is synced and the hash finalized here.
  if (writer) write_error = writer->finish();
  if (!got) return std::unexpected(std::move(got.error()));
  // Needed although put reports errors too: a failed write of the last piece has no later put to
  // report it.
  if (write_error) return std::unexpected(std::move(*write_error));
  if (auto ec = file.sync()) return std::unexpected(UpdateError::file(ec));
  std::string hex = hash.hex();
  if (hex.empty()) return std::unexpected(UpdateError::of(UpdateError::Kind::NoHash));
  return Download{.sha256_hex = std::move(hex), .file = std::move(file)};
}

std::expected<Download, UpdateError> download_executable(const DownloadHost& from,
                                                         const std::filesystem::path& new_file, const GetLimits& limits,
                                                         std::stop_token stop) {
  auto folder = platform::HeldFolder::open_without_links(new_file.parent_path());
  if (!folder) return std::unexpected(UpdateError::file(folder.error()));
  return download_executable(from, *folder, new_file.filename().string(), limits, std::move(stop));
}

std::error_code rename_file(platform::HeldFolder& folder, const std::string& from, const std::string& to) {
  return folder.rename(from, to);
}

std::expected<void, UpdateError> install_update(const UpdateOffer& offer, const DownloadHost& from,
                                                const std::filesystem::path& exe, const GetLimits& limits,
                                                const RenameFn& rename, std::stop_token stop) {
  auto folder = platform::HeldFolder::open_without_links(exe.parent_path());
  if (!folder) return std::unexpected(UpdateError::file(folder.error()));
  const std::string current = exe.filename().string();
  // Both side names lie in the program's own folder, so the swap consists of renames inside that
  // one held folder.
  const std::string fresh = shell::sibling_executable(current, shell::kNewExecutableExtension).string();
  const std::string kept = shell::sibling_executable(current, shell::kOldExecutableExtension).string();
  auto download = download_executable(from, *folder, fresh, limits, stop);
  if (!download) return std::unexpected(std::move(download.error()));

  // Byte for byte: the signed text is the only authority, upper-case digits included.
  if (download->sha256_hex != offer.sha256) {
    (void)download->file.close();
    (void)folder->remove(fresh);
    return std::unexpected(UpdateError::of(UpdateError::Kind::DownloadMismatch));
  }
  // Runnable only now that it is known to be the signed one: the open file itself.
  if (auto ec = download->file.set_mode(0755)) return std::unexpected(UpdateError::file(ec));
  // The last look at the stop request: from here the swap runs through, so a cancellation cannot
  // leave it half done.
  if (stop.stop_requested()) return std::unexpected(UpdateError::of(UpdateError::Kind::Cancelled));
  // The name must still lead to the file that was hashed.
  if (!folder->holds(fresh, download->file)) return std::unexpected(UpdateError::of(UpdateError::Kind::Replaced));

  (void)folder->remove(kept);
  // Until the next rename succeeds, no file has the program's name; undo puts the old one back
  // under it.
  if (auto ec = rename(*folder, current, kept)) return std::unexpected(UpdateError::file(ec));
  const auto undo = [&] { (void)rename(*folder, kept, current); };
  if (auto ec = rename(*folder, fresh, current)) {
    undo();
    return std::unexpected(UpdateError::file(ec));
  }
  // What now has the program's name is the file that was hashed, or the swap is undone.
  if (!folder->holds(current, download->file)) {
    (void)folder->rename(current, fresh);
    undo();
    return std::unexpected(UpdateError::of(UpdateError::Kind::Replaced));
  }
  if (auto ec = download->file.close()) return std::unexpected(UpdateError::file(ec));
  (void)folder->sync();
  return {};
}

UpdateError apply_update(const UpdateOffer& offer, const DownloadHost& from, const BeforeExit& before_exit,
                         const GetLimits& limits, std::stop_token stop) {
  // Taken before the swap and used again after it: by then the same path leads to the new
  // executable.
  const auto exe = platform::running_executable();
  if (!exe) return UpdateError::of(UpdateError::Kind::NoProgram);
  if (auto installed = install_update(offer, from, *exe, limits, rename_file, std::move(stop)); !installed)
    return std::move(installed.error());
  if (auto ec = platform::start_program(*exe)) return UpdateError::file(ec, UpdateError::Kind::Start);
  // Runs only once the new program has started; after a failed start this process goes on and the
  // error is returned.
  if (before_exit) before_exit();
  // A null argument flushes every open output stream, so buffered output is written before the
  // process ends.
  std::fflush(nullptr);
  platform::end_process_now(0);
}

void update_check_thread(const std::shared_ptr<UpdateState>& state, const DownloadHost& from,
                         const proto::PublicKey& key, std::stop_token stop) {
  auto result = check_update(from, key, shell::kClientVersion, manifest_limits(), std::move(stop));
  // Two levels: the first test is for an error, the second for a successful check that found
  // nothing newer.
  if (!result || !*result) return;  // no offer; errors are dropped
  std::lock_guard lock(state->mutex);
  state->offer = std::move(**result);
}

void update_apply_thread(const UpdateOffer& offer, const std::shared_ptr<UpdateState>& state, const DownloadHost& from,
                         const BeforeExit& before_exit, std::stop_token stop) {
  const UpdateError error = apply_update(offer, from, before_exit, executable_limits(), std::move(stop));
  // Reached only on failure, since a successful update ends the process. Flag and text change
  // under one lock, so a reader never sees one without the other; the offer stays for another try.
  std::lock_guard lock(state->mutex);
  state->updating = false;
  state->status = user_text(error);
}

UpdateThreads::UpdateThreads(std::shared_ptr<UpdateState> state, DownloadHost from, proto::PublicKey key,
                             BeforeExit before_exit)
    : state_(std::move(state)), from_(std::move(from)), key_(key), before_exit_(std::move(before_exit)) {}

void UpdateThreads::start_check() {
  // A thread that has finished but was not joined is still joinable, so a completed check also
  // blocks a second one.
  if (check_.joinable()) return;  // once per start
  try {
    // The thread gets copies of everything it uses and does not refer to this object.
    check_ = std::jthread([state = state_, from = from_, key = key_, changed = changed_](std::stop_token stop) {
      platform::audio::set_thread_name("version");
      update_check_thread(state, from, key, std::move(stop));
      if (changed) changed();
    });
  } catch (const std::system_error&) {
    // No check this time: no offer is made.
  }
}

bool UpdateThreads::accept_offer() {
  {
    // Test and set happen under one lock, so two calls cannot both pass. It is released before
    // start_apply, which locks the same mutex.
    std::lock_guard lock(state_->mutex);
    if (!state_->offer || state_->updating) return false;
    state_->updating = true;
  }
  return start_apply();
}

bool UpdateThreads::start_apply() {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->offer)
      offer = *state_->offer;
    else
      state_->updating = false;
  }
  if (!offer) return false;
  // A failed earlier attempt cleared the flag as its last step: it has ended or is ending.
  if (apply_.joinable()) apply_.join();
  try {
    apply_ = std::jthread([state = state_, from = from_, before_exit = before_exit_, offer = *offer,
                           changed = changed_](std::stop_token stop) {
      platform::audio::set_thread_name("actualizar");
      update_apply_thread(offer, state, from, before_exit, std::move(stop));
      if (changed) changed();
    });
  } catch (const std::system_error&) {
    // Not started: the offer stays open for another click.
    std::lock_guard lock(state_->mutex);
    state_->updating = false;
    return false;
  }
  return true;
}

}  // namespace vokari::update
