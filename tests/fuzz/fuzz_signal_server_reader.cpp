// The test signalling server's reader of client messages, which every hostile-client test
// feeds. Invariants: a message either fails with one of its four codes or reads to a value
// that the client's own encoder writes back, and that writing reads again to the same
// value; the reader never reads past its input.

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "src/proto/signal_messages.h"
#include "testing/signal_server/wire.h"

namespace sig = vokari::testkit::sig;
namespace client = vokari::signal;

namespace {

// The client's form of a message the server read.
client::ClientMessage to_client(const sig::ClientMsg& m) {
  return std::visit(
      [](const auto& v) -> client::ClientMessage {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sig::CJoin>) {
          return client::Join{v.room};
        } else if constexpr (std::is_same_v<T, sig::COpen>) {
          client::Open o;
          o.room = v.room;
          o.key = v.key;
          o.time = v.time;
          if (v.signature.size() != o.signature.size()) std::abort();  // the reader refuses others
          std::copy(v.signature.begin(), v.signature.end(), o.signature.begin());
          return o;
        } else if constexpr (std::is_same_v<T, sig::CRelay>) {
          return client::Relay{v.to, v.data};
        } else if constexpr (std::is_same_v<T, sig::CReserved3>) {
          return client::Reserved3{};
        } else if constexpr (std::is_same_v<T, sig::CPing>) {
          return client::Ping{};
        } else {
          return client::Admit{v.peer, v.key};
        }
      },
      m);
}

bool same(const sig::ClientMsg& a, const sig::ClientMsg& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, sig::CJoin>)
          return x.room == y.room;
        else if constexpr (std::is_same_v<T, sig::COpen>)
          return x.room == y.room && x.key == y.key && x.time == y.time && x.signature == y.signature;
        else if constexpr (std::is_same_v<T, sig::CRelay>)
          return x.to == y.to && x.data == y.data;
        else if constexpr (std::is_same_v<T, sig::CAdmit>)
          return x.peer == y.peer && x.key == y.key;
        else
          return true;
      },
      a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = sig::read_client(std::span<const std::uint8_t>(data, size));
  if (const auto* failure = std::get_if<sig::DecodeFailure>(&read)) {
    switch (failure->code) {
      case 4:
      case 5:
      case 9:
      case 14: return 0;
      default: std::abort();
    }
  }
  const auto& message = std::get<sig::ClientMsg>(read);
  if (const auto* relay = std::get_if<sig::CRelay>(&message); relay && relay->data.size() > size) std::abort();
  const auto written = client::encode_client_message(to_client(message));
  // The shortest form: the client never writes more than the reader was given.
  if (written.size() > size) std::abort();
  const auto again = sig::read_client(written);
  if (!std::holds_alternative<sig::ClientMsg>(again) || !same(std::get<sig::ClientMsg>(again), message)) std::abort();
  return 0;
}
