/*
 * Runs a client's signalling session with a server over a WebSocket link and carries it across
 * reconnects. `connect` opens a link, waits for the join answer and starts three tasks on it: a
 * reader that turns messages into events, a writer that drains a queue of requests, and a
 * keep-alive. The session's state outlives each connection, so `resume` can put a new one in place
 * of the old. Requests that find no connection, or were unwritten when one was lost, wait in a
 * pending list until `resume_completed` is called after a successful `resume`. One mutex guards
 * what callers and tasks share.
 */
#include "rtc_engine/signal/signal_client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "utils/base64url.h"
#include "utils/net/ws_link.h"
#include "utils/log.h"
#include "utils/tls_roots.h"

namespace vokari::rtc_engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kPathSinglePc = "/signal/v2";
constexpr std::string_view kPathDualPc = "/signal";
// Join responses carry whole participant lists and descriptions: allow large messages.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// Used until a join answer names its own interval.
constexpr rt::Duration kDefaultPingInterval = 10s;

spdlog::logger& lg() { return log::logger("rtc.signal"); }

struct Address {
  net::WssAddress wss;
  std::string prefix;  // path before the signalling path, without a final '/'
};

// Refuses an address that already has a query, since `join_query` starts its own with '?'. A
// target of "/a/b//" leaves the prefix "/a/b", so the path becomes "/a/b/signal"; a target of "/"
// leaves an empty prefix.
std::optional<Address> parse_address(std::string_view url) {
  auto wss = net::parse_wss_address(url);
  if (!wss || wss->target.find('?') != std::string::npos) return std::nullopt;
  std::string prefix = wss->target;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return Address{std::move(*wss), std::move(prefix)};
}

// Keeps letters, digits and - _ . ~ and writes each other byte as '%' and two hex digits: a comma,
// 0x2C, becomes "%2C". The loop variable is unsigned so that bytes from 0x80 up give valid indexes
// into `hex`.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Query {
  std::string text;
  // The first pair gets '?', later ones '&'. Only the value is encoded, so a key must need no
  // encoding itself.
  void add(std::string_view key, std::string_view value) {
    text += text.empty() ? '?' : '&';
    text += key;
    text += '=';
    text += percent_encode(value);
  }
};

// The join's (or resume's) query. The access token is not part of it.
std::string join_query(const SignalOptions& o, bool with_offer) {
  Query q;
  q.add("auto_subscribe", o.auto_subscribe ? "1" : "0");
  q.add("adaptive_stream", o.adaptive_stream ? "1" : "0");
  q.add("sdk", o.sdk);
  if (o.version) q.add("version", *o.version);
  if (o.other_sdks) q.add("other_sdks", *o.other_sdks);
  q.add("protocol", std::to_string(o.protocol));
  q.add("client_protocol", std::to_string(o.client_protocol));
  std::string caps;
  // The commas are encoded by `add`: capabilities 1 and 2 go out as "1%2C2".
  for (int c : o.capabilities) caps += (caps.empty() ? "" : ",") + std::to_string(c);
  q.add("capabilities", caps);
  q.add("reserved_flag", o.reserved_flag ? "1" : "0");
  // The caller decides whether the path takes an offer: `connect` passes true for the single peer
  // connection path, `resume` passes false.
  if (with_offer && o.offer) {
    const std::string raw = o.offer->SerializeAsString();
    q.add("offer", base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())));
  }
  return q.text;
}

// Wall-clock time, for the ping timestamps; silence on the link is measured with the monotonic
// clock instead.
std::int64_t unix_ms(const rt::Clock& c) { return static_cast<std::int64_t>(c.unix_millis()); }

// `http_status` and `leave` are not set here; a caller that has them fills them in afterwards.
SignalError error(SignalError::Kind k, std::string detail) {
  SignalError e;
  e.kind = k;
  e.detail = std::move(detail);
  return e;
}

SignalError::Leave leave_of(const pb::LeaveRequest& leave) {
  return {leave.can_reconnect(), static_cast<int>(leave.reason()), static_cast<int>(leave.action())};
}

// Names are compared exactly, so a new secret field must be added here to be masked in the logs.
bool is_secret_field(std::string_view name) {
  return name == "sdp" || name == "token" || name == "refresh_token" || name == "access_token" ||
         name == "credential" || name == "username" || name == "password";
}

// Masks secret fields in place, descending into nested and repeated messages. `ListFields` gives
// just the fields that are set, so an absent secret stays absent and the log still shows whether
// it was there.
void redact(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && is_secret_field(f->name())) {
      const std::string placeholder(log::kRedacted);
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) r->SetRepeatedString(&m, f, i, placeholder);
      } else {
        r->SetString(&m, f, placeholder);
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) redact(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        redact(*r->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

const std::vector<std::string>& known_sdk_names() {
  static const std::vector<std::string> names{"cpp", "vkri", "go", "js", "android", "ios", "unity"};
  return names;
}

// A leave error without its details prints zeros for reason and action.
std::string SignalError::text() const {
  switch (kind) {
    case Kind::Connect: return "connection failed: " + detail;
    case Kind::Refused: return "refused by the server with HTTP status " + std::to_string(http_status);
    case Kind::Timeout: return "timed out: " + detail;
    case Kind::Leave:
      return "the server asked to leave (reason " + std::to_string(leave ? leave->reason : 0) + ", action " +
             std::to_string(leave ? leave->action : 0) + ")";
    case Kind::Protocol: return "protocol error: " + detail;
    case Kind::Closed: return "the signalling client is closed";
  }
  return detail;
}

// Works on a copy because `redact` overwrites fields. The copy is a full one, so `read_loop` and
// `send` check the trace level before they call this.
std::string describe(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  redact(*copy);
  return copy->GetDescriptor()->name() + " { " + copy->ShortDebugString() + " }";
}

// --- One connection ----------------------------------------------------------------------

namespace {

// One outgoing message; keep-alive pings are not kept over a lost connection.
struct Outgoing {
  std::string bytes;
  // False for a ping, which `lost` then leaves out of the pending list.
  bool request = true;
};

// One connection. Its reader and writer run on the link's strand, and so does `lost`:
// the writer's queue and the message it is writing are handed back there.
struct Conn {
  std::shared_ptr<WsLink> link;
  // One of two senders on the queue; the keep-alive holds the other.
  rt::QueueSender<Outgoing> out;  // under the state's mutex
  rt::QueueReceiver<Outgoing> out_rx;
  // A copy of the bytes, because the write itself consumes the original.
  std::optional<std::string> in_flight;  // the request being written; on the strand
  rt::WatchSender<bool> stop;
  rt::JoinHandle<void> reader, writer, pinger;
  // Set once by `retire`; also tells `lost` that the end was wanted and needs no close notice.
  std::atomic<bool> retired{false};
  std::atomic<bool> closing{false};      // retired by `close`: a close frame goes out
  // Atomic because the reader stores it on the strand while the keep-alive reads it on the
  // executor.
  std::atomic<std::int64_t> last_rx{0};  // monotonic nanoseconds
  std::mutex mutex;
  std::string abort_reason;

  // The first reason wins. It is stored before the link is cut, so the reader, woken by its
  // failing read, finds it and reports it rather than the plain read error.
  void abort(std::string reason) {
    {
      std::lock_guard lock(mutex);
      if (abort_reason.empty()) abort_reason = std::move(reason);
    }
    link->abort();
  }
  std::string reason_or(std::string fallback) {
    std::lock_guard lock(mutex);
    return abort_reason.empty() ? std::move(fallback) : abort_reason;
  }
  void touch(rt::MonoTime now) { last_rx.store(now.time_since_epoch().count()); }
};

// What the server answered first on a new connection, and what came before it.
struct FirstAnswer {
  std::shared_ptr<WsLink> link;
  pb::SignalResponse answer;
  // In order of arrival; `connect` and `resume` queue them as events before the reader starts.
  std::vector<pb::SignalResponse> early;
};

}  // namespace

// The reader and the keep-alive each hold this, so it can outlive the SignalClient. The fields
// above the mutex are set in `connect` before any task starts and do not change afterwards, which
// is why they may be read without the lock.
struct SignalClient::State : std::enable_shared_from_this<SignalClient::State> {
  asio::any_io_executor executor;
  std::shared_ptr<rt::Clock> clock;
  std::function<std::shared_ptr<WsLink>(std::shared_ptr<WsLink>)> wrap_link;
  std::shared_ptr<asio::ssl::context> tls;
  Address address;
  std::string url;
  SignalOptions options;

  // Not recursive: `emit`, `observe`, `lost` and a graceful `retire` take it themselves and must
  // be called without it, while the functions ending in `_locked` expect it held.
  mutable std::mutex mutex;
  std::string token;
  std::string path;
  bool single_pc = false;
  std::string participant_sid;
  std::shared_ptr<Conn> conn;
  // Serialized requests waiting for `resume_completed`.
  std::vector<std::string> pending;
  bool closed = false;
  rt::QueueSender<SignalEvent> events;
  // Both ping durations are settled before `start_locked`, so the keep-alive reads them without
  // the lock.
  rt::Duration ping_interval = kDefaultPingInterval;
  rt::Duration ping_timeout = 3 * kDefaultPingInterval;
  std::atomic<std::int64_t> rtt_ms{0};

  // Drops the event once the client is closed; `closed` is set and `events` reset under the same
  // lock.
  void emit(SignalEvent ev) {
    std::lock_guard lock(mutex);
    if (!closed) events.send(std::move(ev));
  }

  // Updates what the client keeps from a server response.
  void observe(const pb::SignalResponse& r) {
    std::lock_guard lock(mutex);
    observe_locked(r);
  }
  // A new token replaces the one given to `connect`, so the next `resume` presents it. A room move
  // with an empty token keeps the old one.
  void observe_locked(const pb::SignalResponse& r) {
    if (r.has_refresh_token()) {
      token = r.refresh_token();
    } else if (r.has_room_moved() && !r.room_moved().token().empty()) {
      token = r.room_moved().token();
    } else if (r.has_pong_resp()) {
      // A pong for a ping stamped 1000 that arrives at 1045 gives 45 ms. The clamp covers a wall
      // clock set back in between, which would give a negative time.
      rtt_ms.store(std::max<std::int64_t>(0, unix_ms(*clock) - r.pong_resp().last_ping_timestamp()));
    }
  }

  // Opens a connection on `target` and waits for the first answer that is one of
  // `wanted` or a leave request, within the connect limit.
  asio::awaitable<std::expected<FirstAnswer, SignalError>> open_first(std::string target, std::string bearer,
                                                                      pb::SignalResponse::MessageCase wanted) {
    auto link = WsLink::make(executor, tls, kMaxMessage);
    if (wrap_link) link = wrap_link(std::move(link));
    auto wss = address.wss;
    // Opening and the first reads form one job, so a single limit below covers the connection
    // attempt as well as the wait for an answer.
    auto job = rt::spawn_on(
        link->strand(),
        [link, wss = std::move(wss), target = std::move(target), bearer = std::move(bearer),
         wanted]() mutable -> asio::awaitable<std::expected<FirstAnswer, SignalError>> {
          auto opened = co_await link->open(std::move(wss), std::move(target), std::move(bearer));
          if (!opened) {
            // A refusal keeps its HTTP status because `connect` falls back to the older path on a
            // 404.
            if (opened.error().kind == net::NetError::Kind::Refused) {
              auto e = error(SignalError::Kind::Refused, opened.error().text());
              e.http_status = opened.error().http_status;
              co_return std::unexpected(e);
            }
            co_return std::unexpected(error(SignalError::Kind::Connect, opened.error().text()));
          }
          FirstAnswer a{link, {}, {}};
          for (;;) {
            auto m = co_await link->read();
            if (!m)
              co_return std::unexpected(
                  error(SignalError::Kind::Connect, "closed before answering: " + m.error().text()));
            if (!m->binary) continue;
            pb::SignalResponse r;
            if (!r.ParseFromString(m->data))
              co_return std::unexpected(error(SignalError::Kind::Protocol, "undecodable answer"));
            // A leave ends the wait too, so callers must check `has_leave` before they use the
            // answer as the one they wanted.
            if (r.message_case() == wanted || r.has_leave()) {
              a.answer = std::move(r);
              co_return a;
            }
            a.early.push_back(std::move(r));
          }
        },
        "signal-open");
    rt::Sleep limit(*clock, options.connect_timeout);
    auto v = co_await rt::select(job, limit);
    // The limit came first. The job is aborted and then joined, so it has ended before this
    // returns.
    if (v.index() == 1) {
      link->abort();
      job.abort();
      co_await job.join();
      co_return std::unexpected(error(SignalError::Kind::Timeout, "no answer within the connection limit"));
    }
    auto r = std::move(std::get<0>(v));
    // The job itself ended abnormally; an error it returned in the ordinary way is in `*r` below.
    if (!r) {
      link->abort();
      co_return std::unexpected(error(SignalError::Kind::Connect, r.error().what));
    }
    // On failure the link is cut here; on success it passes to the caller, who must start it or
    // abort it.
    if (!*r) link->abort();
    co_return std::move(*r);
  }

  // Makes `link` the current connection and starts its reader, writer and keep-alive.
  // Under `mutex`.
  void start_locked(std::shared_ptr<WsLink> link) {
    auto c = std::make_shared<Conn>();
    c->link = std::move(link);
    // Counts the start as a sign of life; with `last_rx` still 0 the keep-alive would measure
    // silence from the clock's epoch and cut the link.
    c->touch(clock->now());
    auto [out_tx, out_rx] = rt::make_queue<Outgoing>();
    auto [stop_tx, stop_rx] = rt::make_watch(false);
    c->out = std::move(out_tx);
    c->out_rx = std::move(out_rx);
    c->stop = std::move(stop_tx);
    auto self = shared_from_this();
    // The tasks may run before this function returns. A reader that fails at once waits in `lost`
    // for the mutex held here, and so finds `conn` already set.
    c->reader = rt::spawn_on(c->link->strand(), read_loop(self, c), "signal-reader");
    c->writer = rt::spawn_on(c->link->strand(), write_loop(c), "signal-writer");
    // The keep-alive has a sender of its own: the queue ends (and the writer closes) once
    // both it and the connection's sender are gone.
    c->pinger = rt::spawn(executor, ping_loop(self, c, c->out, std::move(stop_rx)), "signal-keepalive");
    conn = std::move(c);
  }

  // Takes `c` out of service: no close notice will follow. Once only, whichever thread
  // gets there first. `graceful` (closing) lets the writer finish and send a close
  // frame; otherwise the link is cut and what the writer had not written yet is handed
  // back by `lost` when the reader ends.
  void retire(const std::shared_ptr<Conn>& c, bool graceful) {
    // The exchange lets one caller through when a resume, a close and the reader's own end meet.
    if (c->retired.exchange(true)) return;
    // Ends the keep-alive and with it the second sender, without which the queue would not end.
    c->stop.send(true);
    if (graceful) {
      // Set before the sender is dropped, so the writer sees it when the queue ends and sends the
      // close frame.
      c->closing = true;
      std::lock_guard lock(mutex);
      c->out.reset();
    } else {
      c->abort("replaced");
    }
  }

  // The connection `c` is gone (by itself, or retired). Called by its reader, on its
  // strand: the requests the writer had not written go back to the pending list, for
  // the next resume, and the writer is let go.
  void lost(const std::shared_ptr<Conn>& c, const std::string& reason) {
    bool notify = false;
    {
      std::lock_guard lock(mutex);
      // `conn` is already empty when closing took it. The decision to notify is made under the
      // lock, so a retired connection or a closed client gives no notice.
      if (conn == c) {
        conn.reset();
        notify = !c->retired && !closed;
      }
      if (!closed && !c->closing) {
        // The unfinished request goes first to keep the order: with A being written and B and C
        // queued, the pending list gains A, B, C.
        if (c->in_flight) pending.push_back(std::move(*c->in_flight));
        c->in_flight.reset();
        while (auto m = c->out_rx.try_take()) {
          // An empty item marks the end of the queue, as opposed to nothing being there to take.
          if (!*m) break;
          if ((*m)->request) pending.push_back(std::move((*m)->bytes));
        }
      }
      c->out.reset();
    }
    // For a connection that broke by itself this stops the keep-alive, whose sender would
    // otherwise hold the writer in `recv`. It does nothing if `c` was retired before.
    retire(c, false);
    if (notify) {
      lg().info("signalling connection lost: {}", reason);
      // Sent after the locked block, since `emit` takes the same mutex.
      emit(SignalClosed{reason});
    }
  }

  // Ends when a read fails, whether the link broke or was aborted, and then passes through `lost`,
  // which does the cleaning up.
  static asio::awaitable<void> read_loop(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
    std::string reason;
    for (;;) {
      auto m = co_await c->link->read();
      if (!m) {
        reason = c->reason_or(m.error().text());
        break;
      }
      if (!m->binary) continue;
      // Touched before decoding: a message that does not decode still shows that the server is
      // alive.
      c->touch(st->clock->now());
      pb::SignalResponse r;
      if (!r.ParseFromString(m->data)) {
        lg().warn("dropped a signalling message that does not decode ({} bytes)", m->data.size());
        continue;
      }
      if (lg().should_log(spdlog::level::trace)) lg().trace("received {}", describe(r));
      // Before `emit`, which moves the message away; whoever receives the event can then rely on
      // the token being up to date.
      st->observe(r);
      st->emit(std::move(r));
    }
    st->lost(c, reason);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    for (;;) {
      auto m = co_await c->out_rx.recv();
      // Both senders are gone and the queue is drained. A graceful close sends its frame first;
      // otherwise the link is simply cut.
      if (!m) {
        if (c->closing) co_await c->link->close();
        c->link->abort();
        co_return;
      }
      if (m->request) c->in_flight = m->bytes;
      auto w = co_await c->link->write(std::move(m->bytes));
      if (!w) {
        // `in_flight` stays set on purpose: the abort ends the reader, whose `lost` puts the
        // request back on the pending list.
        c->abort("write failed: " + w.error().text());
        co_return;
      }
      c->in_flight.reset();
    }
  }

  // Silence is checked on ticks, so with the defaults of 10 s and 30 s a quiet link is cut at the
  // first tick that finds more than 30 s without a message.
  static asio::awaitable<void> ping_loop(std::shared_ptr<State> st, std::shared_ptr<Conn> c,
                                         rt::QueueSender<Outgoing> out, rt::WatchReceiver<bool> stop) {
    rt::Interval tick(*st->clock, st->ping_interval);
    for (;;) {
      auto v = co_await rt::select(tick, stop);
      if (v.index() == 1) co_return;
      // `last_rx` holds a tick count of the monotonic clock, so `touch` and this line must use the
      // same unit.
      const auto silent = st->clock->now().time_since_epoch() - rt::Duration(c->last_rx.load());
      if (silent > st->ping_timeout) {
        c->abort("no message from the server within the ping timeout");
        co_return;
      }
      pb::SignalRequest req;
      req.mutable_ping()->set_timestamp(unix_ms(*st->clock));
      // The last measured round trip, 0 until a pong has arrived.
      req.mutable_ping()->set_rtt(st->rtt_ms.load());
      out.send({req.SerializeAsString(), false});
    }
  }
};

SignalClient::SignalClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Cuts the link without a close frame and does not wait: the tasks hold what they need and end by
// themselves. Resetting `events` ends the receiver's queue, and requests not yet written are
// dropped.
SignalClient::~SignalClient() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    c = std::move(state_->conn);
    state_->events.reset();
  }
  if (c) state_->retire(c, false);
}

// Tries the paths in turn and returns the client together with the join answer and the event
// queue. An SDK name that is not known is just logged, while a bad address or bad trust anchors
// end the attempt before any connection is opened.
asio::awaitable<std::expected<SignalConnection, SignalError>> SignalClient::connect(asio::any_io_executor executor,
                                                                                    std::string url, std::string token,
                                                                                    SignalOptions options,
                                                                                    SignalEnvironment env) {
  auto address = parse_address(url);
  if (!address) co_return std::unexpected(error(SignalError::Kind::Connect, "unsupported address"));
  auto tls = tls::make_client_context(env.extra_ca_pem);
  if (!tls) co_return std::unexpected(error(SignalError::Kind::Connect, "trust anchors: " + tls.error()));

  const auto& known = known_sdk_names();
  if (std::find(known.begin(), known.end(), options.sdk) == known.end())
    lg().warn("unknown SDK name in signal options: {}", options.sdk);

  auto st = std::make_shared<State>();
  st->executor = executor;
  st->clock = env.clock ? env.clock : std::make_shared<rt::SystemClock>(executor);
  st->wrap_link = std::move(env.wrap_link);
  st->tls = std::make_shared<asio::ssl::context>(std::move(*tls));
  st->address = *address;
  st->url = std::move(url);
  st->options = std::move(options);
  st->token = std::move(token);

  std::vector<std::string_view> paths;
  if (st->options.single_pc) paths.push_back(kPathSinglePc);
  paths.push_back(kPathDualPc);

  // Each path has a link and a connect limit of its own, so a fallback can take up to about twice
  // `connect_timeout`.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool newer = paths[i] == kPathSinglePc;
    const std::string path = st->address.prefix + std::string(paths[i]);
    auto first = co_await st->open_first(path + join_query(st->options, newer), st->token, pb::SignalResponse::kJoin);
    if (!first) {
      // Just a 404 on the newer path leads to the older one; any other refusal, such as a 401, is
      // returned to the caller.
      if (newer && first.error().kind == SignalError::Kind::Refused && first.error().http_status == 404 &&
          i + 1 < paths.size()) {
        lg().info("the server does not offer the single peer connection path; using the older one");
        continue;
      }
      lg().warn("signalling connection failed: {}", first.error().text());
      co_return std::unexpected(first.error());
    }
    if (first->answer.has_leave()) {
      first->link->abort();
      SignalError e = error(SignalError::Kind::Leave, "leave instead of join");
      e.leave = leave_of(first->answer.leave());
      co_return std::unexpected(e);
    }

    SignalConnection out;
    out.join = std::move(*first->answer.mutable_join());
    auto [events_tx, events_rx] = rt::make_queue<SignalEvent>();
    out.events = std::move(events_rx);
    {
      std::lock_guard lock(st->mutex);
      st->events = std::move(events_tx);
      st->path = path;
      st->single_pc = newer;
      st->participant_sid = out.join.participant().sid();
      // Zero or less means the server gave no value. An interval of 5 with a timeout of 0 gives 5
      // s and 15 s.
      if (out.join.ping_interval() > 0) st->ping_interval = std::chrono::seconds(out.join.ping_interval());
      st->ping_timeout = out.join.ping_timeout() > 0 ? rt::Duration(std::chrono::seconds(out.join.ping_timeout()))
                                                     : 3 * st->ping_interval;
      // Queued before the reader starts, so these events come ahead of those it reads.
      for (auto& r : first->early) {
        st->observe_locked(r);
        st->events.send(std::move(r));
      }
      st->start_locked(std::move(first->link));
    }
    lg().info("joined on {} (single peer connection: {})", path, newer);
    out.client = std::make_shared<SignalClient>(st);
    co_return out;
  }
  // Not reached in practice: the list has at least one path, and the loop continues just when
  // another follows.
  co_return std::unexpected(error(SignalError::Kind::Connect, "no path"));
}

// Does not wait and reports nothing: a request on a closed client is dropped, and one without a
// connection is kept for the next resume.
void SignalClient::send(pb::SignalRequest request) {
  if (lg().should_log(spdlog::level::trace)) lg().trace("sending {}", describe(request));
  std::string bytes = request.SerializeAsString();
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  if (state_->conn)
    state_->conn->out.send({std::move(bytes), true});
  else
    state_->pending.push_back(std::move(bytes));
}

// Keeps its own hold on the state and does not touch the client object after the first wait, so
// the client may be destroyed meanwhile. After a failure there is no connection but the pending
// requests remain, so it can be called again unless the client was closed.
asio::awaitable<std::expected<pb::ReconnectResponse, SignalError>> SignalClient::resume(pb::ReconnectReason reason) {
  auto st = state_;
  std::shared_ptr<Conn> old;
  std::string target, bearer;
  {
    std::lock_guard lock(st->mutex);
    if (st->closed) co_return std::unexpected(error(SignalError::Kind::Closed, "closed"));
    old = st->conn;
    SignalOptions o = st->options;
    Query extra;
    extra.add("reconnect", "1");
    extra.add("reconnect_reason", std::to_string(int(reason)));
    extra.add("sid", st->participant_sid);
    // `extra` starts with '?', which `substr(1)` drops, because the join query before it already
    // has one.
    target = st->path + join_query(o, false) + "&" + extra.text.substr(1);
    bearer = st->token;
  }
  if (old) {
    // Cut the connection and wait for its reader to hand back what its writer had not
    // written, so that it goes out before anything sent from now on.
    st->retire(old, false);
    (void)co_await old->reader.join();
  }
  lg().info("resuming the signalling session (reason {})", int(reason));

  auto first = co_await st->open_first(std::move(target), std::move(bearer), pb::SignalResponse::kReconnect);
  if (!first) {
    lg().warn("resume failed: {}", first.error().text());
    co_return std::unexpected(first.error());
  }
  if (first->answer.has_leave()) {
    first->link->abort();
    SignalError e = error(SignalError::Kind::Leave, "leave instead of reconnect");
    e.leave = leave_of(first->answer.leave());
    co_return std::unexpected(e);
  }
  {
    std::lock_guard lock(st->mutex);
    // The client may have been closed during the wait; a connection started now would have nobody
    // left to retire it.
    if (st->closed) {
      first->link->abort();
      co_return std::unexpected(error(SignalError::Kind::Closed, "closed"));
    }
    // These go to the same queue that `connect` handed out, so the receiver carries on across a
    // resume.
    for (auto& r : first->early) {
      st->observe_locked(r);
      st->events.send(std::move(r));
    }
    st->start_locked(std::move(first->link));
  }
  co_return std::move(*first->answer.mutable_reconnect());
}

// `resume` leaves the pending requests alone; they go out when the caller calls this.
void SignalClient::resume_completed() {
  std::lock_guard lock(state_->mutex);
  if (!state_->conn) return;  // down again: they wait for the next resume
  for (auto& m : state_->pending) state_->conn->out.send({std::move(m), true});
  state_->pending.clear();
}

// A dead link still counts as connected until its reader has noticed and run `lost`.
bool SignalClient::is_connected() const {
  std::lock_guard lock(state_->mutex);
  return state_->conn != nullptr;
}

bool SignalClient::single_pc_mode() const {
  std::lock_guard lock(state_->mutex);
  return state_->single_pc;
}

std::string SignalClient::url() const { return state_->url; }

// The latest token the server gave, which may differ from the one passed to `connect`.
std::string SignalClient::token() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}

namespace {

// Marks the client closed and lets its connection, if any, finish gracefully: what the
// writer holds goes out, then the close frame. The connection, to be joined.
std::shared_ptr<Conn> start_closing(SignalClient::State& st) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(st.mutex);
    // A second call gets null, so `close` after `close_now` returns without waiting for the tasks.
    if (st.closed) return nullptr;
    st.closed = true;
    c = std::move(st.conn);
    st.pending.clear();
    st.events.reset();
  }
  // Outside the locked block, because a graceful `retire` takes the same mutex.
  if (c) st.retire(c, true);
  return c;
}

}  // namespace

// Returns at once; the writer sends what is queued and the close frame on its own.
void SignalClient::close_now() { (void)start_closing(*state_); }

asio::awaitable<void> SignalClient::close() {
  std::shared_ptr<Conn> c = start_closing(*state_);
  if (!c) co_return;
  co_await c->writer.join();  // the close frame, bounded by the closing handshake's limit
  // After the writer has ended, so the close frame is not cut off; it makes the reader's pending
  // read fail, which lets the join below finish.
  c->link->abort();
  co_await c->reader.join();
  co_await c->pinger.join();
}

}  // namespace vokari::rtc_engine
