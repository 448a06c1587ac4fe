// RPC between participants: the called side over a recording engine, the calling side's
// timeouts on a manual clock, and version 2 requests as real incoming streams.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_engine.h"
#include "room/rpc.h"
#include "stream_kit.h"
#include "tests/support/log_capture.h"

namespace vokari::room {
namespace {

using testkit::run_to_end;
using testkit::StreamKit;
using ::vokari::testkit::LogCapture;
using namespace std::chrono_literals;

// Builds a version 1 packet request unless told otherwise. The caller is fixed as "beto" and the
// id as "req-1", which sent() and the expected answers rely on.
rtc_engine::event::RpcRequest request(std::string method, std::string payload, std::uint32_t version = 1) {
  rtc_engine::event::RpcRequest r;
  r.caller_identity = rtc_engine::ParticipantIdentity{"beto"};
  r.request_id = "req-1";
  r.method = std::move(method);
  r.payload = std::move(payload);
  r.response_timeout = 10s;
  r.version = version;
  return r;
}

// Holds an RPC context whose surroundings the test plays by hand: packets land in the fake engine,
// outgoing stream batches land in `batches`, and nothing runs until a test drives `io`.
class RpcTest : public ::testing::Test {
 protected:
  RpcTest() {
    // The sending end goes into the context and the receiving end stays here, so a test takes the
    // place of whoever publishes a batch and must answer its reply itself.
    auto [tx, rx] = rt::make_queue<StreamBatch>();
    batches = std::move(rx);
    // The manual clock made here belongs to the context alone. CallTest passes its own `clock` to
    // perform_rpc, so advancing that one does not move this one.
    rpc = RpcContext{std::make_shared<RpcState>(), engine, std::move(tx), std::make_shared<rt::ManualClock>()};
  }

  // What went out, one line per packet: "ack <id>", "ok <id> <payload size>", "error <id> <code> <message>".
  std::vector<std::string> sent() {
    // Also checks that each packet went out reliably and to "beto" alone. The engine keeps
    // accumulating packets, so a test that wants only the newest ones clears engine->packets
    // first.
    std::vector<std::string> lines;
    for (const auto& p : engine->packets) {
      EXPECT_EQ(p.kind, DataPacketKind::Reliable);
      EXPECT_EQ(
          std::vector<std::string>(p.packet.destination_identities().begin(), p.packet.destination_identities().end()),
          std::vector<std::string>{"beto"});
      if (p.packet.has_rpc_ack()) lines.push_back("ack " + p.packet.rpc_ack().request_id());
      if (p.packet.has_rpc_request()) lines.push_back("request " + p.packet.rpc_request().method());
      if (!p.packet.has_rpc_response()) continue;
      const auto& r = p.packet.rpc_response();
      // Error data is appended after " / " only when the field is present, so a missing data field
      // and one that was sent give different lines.
      if (r.has_error())
        lines.push_back("error " + r.request_id() + " " + std::to_string(r.error().code()) + " " + r.error().message() +
                        (r.error().has_data() ? " / " + r.error().data() : ""));
      else
        lines.push_back("ok " + r.request_id() + " " + std::to_string(r.payload().size()));
    }
    return lines;
  }

  boost::asio::io_context io;
  std::shared_ptr<testkit::FakeEngine> engine = std::make_shared<testkit::FakeEngine>();
  StreamBatchReceiver batches;
  RpcContext rpc;
};

TEST_F(RpcTest, VersionOneIsAcknowledgedBeforeEveryAnswer) {
  rpc.state->register_method("eco", [this](RpcInvocationData d) -> boost::asio::awaitable<RpcResult> {
    // The acknowledgement is out before the handler runs.
    EXPECT_EQ(engine->packets.size(), 1u);
    // These values come straight from request(): the identity is unwrapped to a plain string and
    // the 10s timeout reaches the handler unchanged.
    EXPECT_EQ(d.caller_identity, "beto");
    EXPECT_EQ(d.response_timeout, 10s);
    co_return d.payload;
  });
  rpc.state->register_method("falla", [](RpcInvocationData) -> boost::asio::awaitable<RpcResult> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
    // would leave the call to the lambda itself instead of the awaited result.
    co_return "";
  });
  rpc.state->register_method("error", [](RpcInvocationData) -> boost::asio::awaitable<RpcResult> {
    // An error the handler returns keeps its own code, message and data, unlike a thrown
    // exception, which is answered with the generic 1500.
    co_return std::unexpected(RpcError{7, "propio", "detalle"});
  });
  struct Case {
    rtc_engine::event::RpcRequest request;
    std::string answer;
  };
  // The payload limit is inclusive: an echo of 15360 bytes passes and one of 15361 becomes 1504.
  // That request is itself 15361 bytes long and still reaches the handler, so the called side
  // measures only the answer here. By packet, versions 0 and 2 are both refused.
  const Case cases[] = {
      {request("nadie", "x"), "error req-1 1400 Method not supported at destination"},
      {request("eco", "x", 2), "error req-1 1404 Unsupported RPC version"},
      {request("eco", "x", 0), "error req-1 1404 Unsupported RPC version"},
      {request("eco", std::string(15360, 'a')), "ok req-1 15360"},
      {request("eco", std::string(15361, 'a')), "error req-1 1504 Response payload too large"},
      {request("falla", ""), "error req-1 1500 Application error in method handler"},
      {request("error", ""), "error req-1 7 propio / detalle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The handler for "eco" expects exactly one packet, the acknowledgement, so packets left from
    // the previous case would break its check.
    engine->packets.clear();
    run_to_end(io, rpc_serve_request(rpc, c.request));
    // Refused requests are acknowledged too, so each case yields two packets in this order.
    EXPECT_EQ(sent(), (std::vector<std::string>{"ack req-1", c.answer}));
  }
}

// Without a caller there is nobody to address, so not even an acknowledgement goes out. When the
// engine fails, the error is logged and goes no further.
TEST_F(RpcTest, NullCallerIsDroppedAndTransportFailuresAreLogged) {
  auto anonymous = request("eco", "x");
  anonymous.caller_identity.reset();
  LogCapture capture("room.rpc");
  run_to_end(io, rpc_serve_request(rpc, anonymous));
  EXPECT_TRUE(engine->packets.empty());

  // A failed acknowledgement does not stop the serving: the response is still attempted, which is
  // why two failures are logged for one request.
  engine->fail_with = EngineError::connection("engine is closed");
  run_to_end(io, rpc_serve_request(rpc, request("eco", "x")));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"Received RPC request with null caller identity",
                                      "Failed to publish RPC ACK: connection error: engine is closed",
                                      "Failed to publish RPC response: connection error: engine is closed"}));
}

TEST(RpcParse, TimeoutAndVersionAttributes) {
  // The accepted form is digits with at most one leading plus, and nothing else around them.
  // Anything else falls back to 15000ms, a negative number included, while "0" is a valid zero and
  // not a request for the default.
  const std::pair<std::optional<std::string_view>, std::chrono::milliseconds> timeouts[] = {
      {"2500", 2500ms}, {"+2500", 2500ms}, {"0", 0ms},       {std::nullopt, 15000ms},
      {"", 15000ms},    {"+", 15000ms},    {"-", 15000ms},   {"-5", 15000ms},
      {"++5", 15000ms}, {"25ms", 15000ms}, {" 25", 15000ms}, {"18446744073709551616", 15000ms},  // 2^64
  };
  for (const auto& [text, expected] : timeouts) EXPECT_EQ(parse_rpc_timeout(text), expected) << text.value_or("<none>");
  // The largest unsigned value is read, not refused; a duration caps it.
  EXPECT_GT(parse_rpc_timeout("18446744073709551615"), 1'000'000'000'000ms);

  EXPECT_EQ(parse_rpc_version("2"), 2u);
  EXPECT_EQ(parse_rpc_version("+2"), 2u);
  // A missing or unreadable version becomes 0, which is then refused as unsupported instead of
  // being taken for some default version. 4294967296 is 2^32, one more than 32 bits can hold.
  EXPECT_EQ(parse_rpc_version(std::nullopt), 0u);
  EXPECT_EQ(parse_rpc_version("4294967296"), 0u);
  EXPECT_EQ(parse_rpc_version("dos"), 0u);
}

TEST(RpcErrors, BuiltInTable) {
  const std::pair<std::uint32_t, std::string_view> table[] = {{1400, "Method not supported at destination"},
                                                              {1401, "Recipient not found"},
                                                              {1402, "Request payload too large"},
                                                              {1403, "RPC not supported by server"},
                                                              {1404, "Unsupported RPC version"},
                                                              {1500, "Application error in method handler"},
                                                              {1501, "Connection timeout"},
                                                              {1502, "Response timeout"},
                                                              {1503, "Recipient disconnected"},
                                                              {1504, "Response payload too large"},
                                                              {1505, "Failed to send"}};
  for (const auto& [code, message] : table) {
    auto e = rpc_builtin_error(code);
    EXPECT_EQ(e.message, message);
    EXPECT_FALSE(e.data);
    // The trip through the protocol record must keep absent data absent, not turn it into an empty
    // string, or the comparison would fail.
    EXPECT_EQ(rpc_error_from(to_proto(e)), e);
  }
  auto with_data = rpc_builtin_error(1505, "x");
  EXPECT_EQ(rpc_error_from(to_proto(with_data)), with_data);
}

// ---- version 2 --------------------------------------------------------------------------------

const std::map<std::string, std::string> kV2{
    {"rz.rpc_request_id", "req-2"}, {"rz.rpc_request_method", "eco"}, {"rz.rpc_request_version", "2"}};

TEST_F(RpcTest, VersionTwoRefusalsLeaveTheStreamUnread) {
  StreamKit kit;
  // No method is registered in this test, yet this case expects 1404 and not 1400: the version is
  // checked before the method is looked up.
  auto without_version = kV2;
  without_version.erase("rz.rpc_request_version");
  auto unknown_method = kV2;  // nothing is registered
  for (const auto& [attributes, answer] :
       {std::pair{without_version, "error req-2 1404 Unsupported RPC version"},
        std::pair{unknown_method, "error req-2 1400 Method not supported at destination"}}) {
    SCOPED_TRACE(answer);
    engine->packets.clear();
    // The attribute count makes the stream ids differ: "s-2" without the version and "s-3" with
    // all three attributes.
    auto reader = kit.text_stream("s-" + std::to_string(attributes.size()), "rz.rpc_request", attributes, "hola");
    run_to_end(io, rpc_v2_serve_request(rpc, reader, "beto"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ack req-2", answer}));
    // Never read: the content is still there for a reader.
    EXPECT_EQ(run_to_end(io, read_all(reader)), "hola");
  }
}

TEST_F(RpcTest, VersionTwoAnswersWithAResponseStream) {
  rpc.state->register_method("eco", [](RpcInvocationData d) -> boost::asio::awaitable<RpcResult> {
    EXPECT_EQ(d.request_id, "req-2");
    // The request attributes carry no timeout, so the handler sees the parser's default.
    EXPECT_EQ(d.response_timeout, 15000ms);
    co_return "eco: " + d.payload;
  });
  StreamKit kit;
  auto reader = kit.text_stream("s1", "rz.rpc_request", kV2, "hola");
  // Spawned with a future and only polled, because serving cannot finish until the test answers
  // the batch's reply further down.
  auto f = boost::asio::co_spawn(io, rpc_v2_serve_request(rpc, reader, "beto"), boost::asio::use_future);
  io.restart();
  io.poll();
  auto batch = batches.try_take();
  ASSERT_TRUE(batch && *batch);
  const auto& packets = (*batch)->packets;
  // The whole response stream travels as one batch, header first; the short answer fits in a
  // single chunk.
  ASSERT_EQ(packets.size(), 3u);
  const auto& header = packets[0].stream_header();
  EXPECT_EQ(header.topic(), "rz.rpc_response");
  // The request id is the only attribute, and it is what the calling side uses to match the stream
  // to its pending call.
  EXPECT_EQ(header.attributes().size(), 1u);
  EXPECT_EQ(header.attributes().at("rz.rpc_request_id"), "req-2");
  EXPECT_EQ(packets[1].stream_chunk().content(), "eco: hola");
  for (const auto& p : packets) EXPECT_EQ(p.destination_identities(0), "beto");

  // A batch that cannot be published turns into 1505 with the failure as data.
  (*batch)->reply.send(std::unexpected(EngineError::connection("engine is closed")));
  io.restart();
  io.run();
  // Rethrows anything that escaped the serving coroutine, which would otherwise go unnoticed.
  f.get();
  EXPECT_EQ(sent(), (std::vector<std::string>{"ack req-2",
                                              "error req-2 1505 Failed to send / connection error: engine is closed"}));
}

TEST_F(RpcTest, VersionTwoStreamThatFailsIsAnsweredWith1500) {
  // The method has to be registered: an unknown one would be refused with 1400 before the stream
  // is read, and the read failure would never show.
  rpc.state->register_method("eco",
                             [](RpcInvocationData d) -> boost::asio::awaitable<RpcResult> { co_return d.payload; });
  StreamKit kit;
  kit.incoming->handle_header(StreamKit::header("s1", "rz.rpc_request", kV2), "beto");
  auto notices = kit.take_notices();
  auto reader = std::get<stream_notice::TextOpened>(notices.at(0)).reader;
  // Only the header has arrived when the sender goes, so the reader ends in an error instead of
  // waiting for content. The caller gets that error as the data of a 1500.
  kit.incoming->participant_gone("beto");
  LogCapture capture("room.rpc");
  run_to_end(io, rpc_v2_serve_request(rpc, reader, "beto"));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"ack req-2",
                                      "error req-2 1500 Application error in method handler / Failed to read request "
                                      "stream: participant disconnected"}));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"Failed to read RPC v2 request stream: participant disconnected"});
}

// ---- calling side -----------------------------------------------------------------------------

class CallTest : public RpcTest {
 protected:
  // Starts a call to "beto" and settles, so on return it has either failed already or is suspended
  // at a wait. The tests then play the remote side by calling rpc.state directly.
  std::future<RpcResult> call(std::string payload = "x", std::chrono::milliseconds timeout = 10s) {
    PerformRpcParams params{"beto", "eco", std::move(payload), timeout};
    auto f = boost::asio::co_spawn(io, perform_rpc(rpc, clock, std::move(params)), boost::asio::use_future);
    settle();
    return f;
  }
  void settle() {
    // A context that ran out of work stays stopped and poll() would return at once, so it is
    // restarted first. poll() runs what is ready without blocking, which suits calls that are
    // meant to stay suspended.
    io.restart();
    io.poll();
  }
  // Gives the id of the newest packet, which must be a request. With several calls open, read it
  // before starting the next one.
  std::string last_request_id() { return engine->packets.back().packet.rpc_request().id(); }

  // Drives the call timeouts; time stands still unless a test advances it.
  rt::ManualClock clock;
};

TEST_F(CallTest, AcknowledgedAndAnswered) {
  auto f = call();
  EXPECT_EQ(sent(), std::vector<std::string>{"request eco"});
  const auto& request = engine->packets.back().packet.rpc_request();
  EXPECT_EQ(request.version(), 1u);
  // The caller's 10s travel in the request as milliseconds.
  EXPECT_EQ(request.response_timeout_ms(), 10000u);
  rpc.state->handle_ack(last_request_id());
  settle();
  rpc.state->handle_response(last_request_id(), "respuesta", std::nullopt);
  settle();
  // Nothing but this thread runs `io`, so get() on an unfinished call would block for good.
  // Checking readiness first turns that into a plain failure.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "respuesta");
  EXPECT_EQ(rpc.state->pending_acks() + rpc.state->pending_responses(), 0u);
}

// An engine whose data path never answers: a call waits in its send for good.
class SilentEngine final : public testkit::FakeEngine {
 public:
  boost::asio::awaitable<std::expected<void, EngineError>> publish_data(rarizur::DataPacket, DataPacketKind,
                                                                        bool) override {
    // The wait is on a clock that never moves, so only an abort ends it. The packet is not
    // recorded either, so last_request_id() has nothing to read for such a call.
    co_await rt::sleep_for(never_, std::chrono::hours(1));
    co_return std::expected<void, EngineError>{};
  }

 private:
  rt::ManualClock never_;  // never advanced
};

// A call aborted at any of its waits (its send, the acknowledgement, the response after
// one) withdraws the pending entries it announced.
TEST_F(CallTest, AnAbortedCallLeavesNothingPending) {
  struct Case {
    const char* wait;
    bool silent_engine;
    bool acked;
  };
  for (const Case c :
       {Case{"send", true, false}, Case{"acknowledgement", false, false}, Case{"response", false, true}}) {
    SCOPED_TRACE(c.wait);
    // The copy shares the same RpcState through its pointer, so the counts read from rpc.state
    // below cover calls made on either engine.
    RpcContext context = rpc;
    if (c.silent_engine) context.engine = std::make_shared<SilentEngine>();
    auto task = rt::spawn(io.get_executor(), perform_rpc(context, clock, {"beto", "eco", "x", 10s}), "llamada");
    settle();
    // The response entry exists even while the send is still waiting, so an answer cannot arrive
    // before the call is known. That also means an abort during the send has something to
    // withdraw.
    ASSERT_EQ(rpc.state->pending_responses(), 1u);
    if (c.acked) {
      rpc.state->handle_ack(last_request_id());
      settle();
    }
    ASSERT_FALSE(task.finished());
    task.abort();
    // The aborted coroutine needs the context to run before it can unwind and remove its entries.
    settle();
    ASSERT_TRUE(task.finished());
    EXPECT_EQ(rpc.state->pending_acks() + rpc.state->pending_responses(), 0u);
  }
}

TEST_F(CallTest, TimeoutsOnTheClock) {
  // No acknowledgement within its time: 1501.
  auto unacked = call();
  // Checks both sides of the limit: one millisecond short the call still waits, and the last
  // millisecond ends it.
  clock.advance(kRpcAckTimeout - 1ms);
  settle();
  EXPECT_NE(unacked.wait_for(0s), std::future_status::ready);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(unacked.get().error().code, rpc_code::kConnectionTimeout);

  // Acknowledged but no response within the caller's timeout: 1502.
  auto unanswered = call("x", 8s);
  rpc.state->handle_ack(last_request_id());
  // The clock already stands at kRpcAckTimeout here, so the 8s count from this call and not from
  // zero: still waiting after 7999ms, timed out at 8000ms.
  clock.advance(8s - 1ms);
  settle();
  EXPECT_NE(unanswered.wait_for(0s), std::future_status::ready);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(unanswered.get().error().code, rpc_code::kResponseTimeout);
  EXPECT_EQ(rpc.state->pending_acks() + rpc.state->pending_responses(), 0u);
}

TEST_F(CallTest, LeavingParticipantAndClosingRoomFailWith1503) {
  auto acked = call();
  // Acknowledged before the second call starts, since last_request_id() follows the newest
  // request. One call then waits for its response and the other for its acknowledgement, and both
  // must fail when "beto" leaves.
  rpc.state->handle_ack(last_request_id());
  auto unacked = call();
  settle();
  // Only calls addressed to the participant who left may fail, so another identity must leave both
  // waiting.
  rpc.state->participant_gone("someone else");
  settle();
  EXPECT_NE(acked.wait_for(0s), std::future_status::ready);
  rpc.state->participant_gone("beto");
  settle();
  EXPECT_EQ(acked.get().error(), rpc_builtin_error(1503));
  EXPECT_EQ(unacked.get().error(), rpc_builtin_error(1503));

  auto at_close = call();
  rpc.state->close();
  settle();
  EXPECT_EQ(at_close.get().error(), rpc_builtin_error(1503));
  EXPECT_EQ(rpc.state->pending_acks() + rpc.state->pending_responses(), 0u);
}

TEST_F(CallTest, RefusedBeforeOrWhileSending) {
  // One byte over 15360 is refused locally, before any packet is sent, so the future is ready as
  // soon as call() returns.
  auto big = call(std::string(15361, 'a'));
  EXPECT_EQ(big.get().error(), rpc_builtin_error(1402));
  EXPECT_TRUE(engine->packets.empty());

  engine->fail_with = EngineError::connection("engine is closed");
  auto unsent = call();
  // The engine's error text becomes the data of the 1505, and the entries announced before the
  // send are withdrawn.
  EXPECT_EQ(unsent.get().error(), rpc_builtin_error(1505, "connection error: engine is closed"));
  EXPECT_EQ(rpc.state->pending_acks() + rpc.state->pending_responses(), 0u);
}

TEST_F(CallTest, ErrorsAndResponseStreamsSettleCalls) {
  auto refused = call();
  rpc.state->handle_ack(last_request_id());
  // As the engine reports it: the protocol's error record.
  rtc_engine::event::RpcResponse response;
  response.request_id = last_request_id();
  response.error = to_proto(rpc_builtin_error(1400, "detalle"));
  rpc.state->handle_response(response);
  settle();
  EXPECT_EQ(refused.get().error(), rpc_builtin_error(1400, "detalle"));

  auto empty = call();
  // This call was never acknowledged: a response alone is enough to settle it.
  rpc.state->handle_response(last_request_id(), std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(empty.get(), "") << "a response with neither value is an empty payload";

  // A version 2 answer, as a stream carrying the request id.
  auto streamed = call();
  StreamKit kit;
  auto reader = kit.text_stream("r1", "rz.rpc_response", {{"rz.rpc_request_id", last_request_id()}}, "por stream");
  // The stream is matched by its request id attribute, and its full text becomes the payload of
  // the waiting call.
  run_to_end(io, rpc_handle_response_stream(rpc, reader));
  EXPECT_EQ(streamed.get(), "por stream");
}

TEST_F(CallTest, UnexpectedAcksAndResponsesOnlyLog) {
  auto waiting = call();
  LogCapture capture("room.rpc");
  // An unknown id has no entry to settle, so each of these leaves one log line. The open call is
  // there to show that stray answers do not touch it.
  rpc.state->handle_ack("nadie");
  rpc.state->handle_response("nadie", "x", std::nullopt);
  StreamKit kit;
  run_to_end(io, rpc_handle_response_stream(
                     rpc, kit.text_stream("r1", "rz.rpc_response", {{"rz.rpc_request_id", "nadie"}}, "x")));
  run_to_end(io, rpc_handle_response_stream(rpc, kit.text_stream("r2", "rz.rpc_response", {}, "x")));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Ack received for unexpected RPC request: nadie",
                                                       "Response received for unexpected RPC request: nadie",
                                                       "Response stream received for unexpected RPC request: nadie",
                                                       "RPC v2 response stream missing request_id attribute"}));
  EXPECT_EQ(rpc.state->pending_acks(), 1u);
  EXPECT_EQ(rpc.state->pending_responses(), 1u);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  // Ends the open call with 1503, so the get() below returns instead of blocking.
  rpc.state->close();
  settle();
  EXPECT_EQ(waiting.get().error().code, 1503u);
}

}  // namespace
}  // namespace vokari::room
