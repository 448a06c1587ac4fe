#pragma once
// The update check's record: what the thread "version" found and what the window shows.
// One record behind one mutex, held by the application object and shared with the update
// threads; every holder takes the lock only to copy or set values.

#include <mutex>
#include <optional>
#include <string>

namespace vokari::update {

// A newer version on the download host.
struct UpdateOffer {
  std::string version;  // the offered version text
  std::string sha256;   // the expected SHA-256 of the new executable, 64 hexadecimal digits
};

struct UpdateState {
  std::mutex mutex;
  std::string status;  // empty, or the last failure text of an update
  std::optional<UpdateOffer> offer;
  bool updating = false;
};

}  // namespace vokari::update
