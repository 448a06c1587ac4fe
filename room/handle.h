#pragma once
// The two shapes every handle of the model takes: a cheap copy over a shared part, and a
// tagged value holding either the local or the remote kind of a thing.

#include <memory>
#include <utility>
#include <variant>

namespace vokari::room {

template <class Core>
class SharedHandle {
 public:
  const std::shared_ptr<Core>& core() const { return core_; }
  // True when both handles are copies of one object.
  bool same_as(const SharedHandle& other) const { return core_ == other.core_; }

 protected:
  SharedHandle() = default;
  explicit SharedHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Tag 0 the local kind, tag 1 the remote kind; both derive from `Base`.
template <class Base, class Local, class Remote>
class EitherSide {
 public:
  using Value = std::variant<Local, Remote>;
  EitherSide(Local v) : value_(std::move(v)) {}
  EitherSide(Remote v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  const Base& handle() const {
    return std::visit([](const auto& x) -> const Base& { return x; }, value_);
  }
  const Local* local() const { return std::get_if<Local>(&value_); }
  const Remote* remote() const { return std::get_if<Remote>(&value_); }

 private:
  Value value_;
};

}  // namespace vokari::room
