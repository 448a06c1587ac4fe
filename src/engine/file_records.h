#pragma once
// What the engine keeps of the files being sent and received: the outgoing offers with
// their send tasks, and the incoming files with their temporary files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/store/held_folder.h"
#include "src/engine/call_event.h"
#include "utils/async/clock.h"
#include "utils/async/spawn.h"
#include "utils/hkdf.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

// A transfer is known by the other person's key and the sender's transfer id.
using TransferKey = std::pair<PersonKey, std::uint32_t>;

// One file being received, written under its temporary name. Dropping it closes the file
// and deletes the temporary file, unless `keep_temporary` was set.
struct IncomingFile {
  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() {
    (void)file.close();
    if (!keep_temporary && folder && !temporary_name.empty()) (void)folder->remove(temporary_name);
  }

  std::string file_name;  // the cleaned offered name the final names are made from
  // The downloads folder, held open: the file is created, named and removed inside it,
  // whatever is put in place of its path meanwhile.
  std::optional<platform::HeldFolder> folder;
  std::string temporary_name;
  std::string final_name;
  // The same names as paths, as they are shown.
  std::filesystem::path temporary_path;
  std::filesystem::path final_path;
  platform::FileHandle file;
  std::uint64_t expected_size = 0;
  std::uint64_t bytes_received = 0;
  Sha256 digest;
  bool keep_temporary = false;
  // The serial of the row this file writes.
  std::uint64_t row = 0;
};

// A running send task; asked to stop when dropped.
class SendTask {
 public:
  SendTask(rt::JoinHandle<void> handle, rt::StopFlag stop) : handle_(std::move(handle)), stop_(std::move(stop)) {}
  ~SendTask() {
    stop_->store(true, std::memory_order_release);
    handle_.abort();
  }
  SendTask(const SendTask&) = delete;
  SendTask& operator=(const SendTask&) = delete;

 private:
  rt::JoinHandle<void> handle_;
  rt::StopFlag stop_;
};

// The bytes of a file its receiver said it has written; raised by the engine, read by
// the send task.
using FileAcked = std::atomic<std::uint64_t>;

// When a line of chat last went out or came in (the engine clock's time; `min()` before
// the first); set by room control, read by every send task.
using ChatSeen = std::atomic<rt::MonoTime>;

// A file offered to one person: its path, the serial of its row, its send task once the
// person accepted, and what they have confirmed.
struct OutgoingOffer {
  std::filesystem::path path;
  std::uint64_t row = 0;
  std::unique_ptr<SendTask> task;
  std::shared_ptr<FileAcked> acked = std::make_shared<FileAcked>(0);
};

struct FileTransfers {
  std::map<TransferKey, OutgoingOffer> outgoing;
  std::map<TransferKey, std::unique_ptr<IncomingFile>> incoming;
  // Where received files go; the user's downloads folder for the program when unset.
  std::optional<std::filesystem::path> downloads_folder;
  // The serial of the next transfer row, and the id of the next file offered.
  std::uint64_t next_row = 1;
  std::uint32_t next_transfer_id = 1;
  // Complete files being checked, flushed and named away from the engine task.
  std::vector<rt::JoinHandle<void>> finishing;
  // The last line of chat, which the send tasks give way to.
  std::shared_ptr<ChatSeen> chat_seen = std::make_shared<ChatSeen>(rt::MonoTime::min());
};

}  // namespace vokari::engine
