#pragma once
// The engine's calls into the media library's objects: making the user's local tracks,
// muting the voice, a receiver's minimum playout delay, and letting go of the last copy of
// such an object. Each of them, made from any thread but the library's signalling thread,
// waits for that thread (and for its worker thread behind it), which a loaded machine may
// keep busy for hundreds of milliseconds. The engine's loop never makes them itself: it
// hands them here, in the order it decides them, and goes on at once; they run on the
// library's signalling thread in that order, where those objects take them straight
// through. What a call holds is let go of there too.

#include <functional>
#include <utility>

#include "media/factory/factory.h"

namespace vokari::engine {

class LibraryCalls {
 public:
  // None: what is handed over is dropped, as there is no library object to call.
  LibraryCalls() = default;
  explicit LibraryCalls(media::PeerConnectionFactory factory) : factory_(std::move(factory)) {}

  explicit operator bool() const { return !factory_.empty(); }

  // Runs `call` on the library's thread after every call handed over before it.
  void post(std::move_only_function<void()> call) const { factory_.post_to_signalling_thread(std::move(call)); }

  // Lets go of `value` on the library's thread, after every call handed over before it:
  // the last copy of one of the library's objects, let go of anywhere else, waits for it.
  template <class T>
  void release(T value) const {
    post([held = std::move(value)]() mutable { T gone = std::move(held); });
  }

 private:
  media::PeerConnectionFactory factory_;
};

}  // namespace vokari::engine
