#pragma once
// The engine's error, apart from the event types so that the room's error (and everything
// that returns one) does not need the media library's peer-connection headers.

#include <string>
#include <utility>
#include <variant>

#include "media/core/conventions.h"
#include "rtc_engine/signal/signal_error.h"

namespace vokari::rtc_engine {

class EngineError {
 public:
  struct Connection {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  using Value = std::variant<SignalError, media::RtcError, Connection, Internal>;

  EngineError(SignalError e) : value_(std::move(e)) {}
  EngineError(media::RtcError e) : value_(std::move(e)) {}
  static EngineError connection(std::string message) { return EngineError(Connection{std::move(message)}); }
  // Any other component's error: its display text.
  static EngineError internal(std::string message) { return EngineError(Internal{std::move(message)}); }

  const Value& value() const { return value_; }
  const SignalError* signal() const { return std::get_if<SignalError>(&value_); }
  const media::RtcError* rtc() const { return std::get_if<media::RtcError>(&value_); }

  // "signal failure: ...", "internal webrtc failure", "connection error: ...",
  // "internal error: ..."
  std::string to_string() const;
  // Connection("..."), Rtc(RtcError { ... }), ...
  std::string debug_string() const;

 private:
  explicit EngineError(Value v) : value_(std::move(v)) {}
  Value value_;
};

// SignalError { kind: Refused, http_status: 401, detail: "" }
std::string debug_string(const SignalError& error);

}  // namespace vokari::rtc_engine
