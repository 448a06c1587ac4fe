#pragma once
// Conventions shared by every object of the media binding: the error value of a failed
// media-library operation, handler slots through which the library's notifications reach
// the rest of the program, code-to-enumeration conversion and the empty-handle checks.
//
// Every translation unit that sees the media library's headers must be compiled without
// NDEBUG: the library was built with its debug checks on, and NDEBUG changes the layout
// of its classes (heap corruption, not a compile error).
#ifdef NDEBUG
#error "media binding code must be compiled without NDEBUG (the media library was built with its debug checks on)"
#endif

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vokari::media {

enum class RtcErrorType : std::uint8_t { Internal = 0, InvalidSdp = 1, InvalidState = 2 };

std::string_view to_string(RtcErrorType type);

// `text` in double quotes, with quotes, backslashes and line breaks escaped (debug forms).
std::string quoted(std::string_view text);

// The error of every fallible operation of the binding.
struct RtcError {
  RtcErrorType error_type = RtcErrorType::Internal;
  std::string message;

  bool operator==(const RtcError&) const = default;
};

// "an RtcError occurred: <type> - <message>"
std::string to_string(const RtcError& error);
// RtcError { error_type: <type>, message: "<message>" }
std::string debug_string(const RtcError& error);

// The media library's error type 6 ("invalid state") becomes InvalidState, every other
// type Internal; the message is kept as it is.
// (The form that takes the library's error object is a native door: media/factory/native.h.)
RtcError rtc_error_from_native(int native_type, std::string_view message);

// Fault stops for empty handles. The text names the access and the media-library type.
[[noreturn]] void fault_null_shared(std::string_view type_name);
[[noreturn]] void fault_null_unique(std::string_view type_name);
[[noreturn]] void fault_null_unique_change(std::string_view type_name);

// A code from the media library turned into one of `count` contiguous variants starting
// at 0. Out of range is a fault of the program itself: fault stop with `fault_text`.
[[noreturn]] void fault_enum(std::string_view fault_text);
template <class E>
E enum_from_code(int code, int count, std::string_view fault_text) {
  if (code < 0 || code >= count) fault_enum(fault_text);
  return static_cast<E>(code);
}

// One handler slot: at most one handler, behind its own lock. The media library calls
// `deliver` on its own threads; setters may run on any thread at any time and wait for
// a running handler of the same slot to return.
template <class... Args>
class HandlerSlot {
 public:
  using Handler = std::move_only_function<void(Args...)>;

  HandlerSlot() = default;
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  // Installs `handler`, or clears the slot when it is empty. The previous handler is
  // destroyed under the lock.
  void set(Handler handler) {
    std::lock_guard lock(mutex_);
    Handler old = std::exchange(handler_, std::move(handler));
    old = nullptr;
  }
  void clear() { set(nullptr); }

  // Calls the handler with the arguments that `convert` makes, under the lock. Without
  // a handler nothing is converted: the raw arguments held by the caller are just released.
  // Returns whether a handler ran.
  template <class Convert>
  bool deliver(Convert&& convert) {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    std::apply(handler_, std::forward<Convert>(convert)());
    return true;
  }

  bool installed() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
};

}  // namespace vokari::media
