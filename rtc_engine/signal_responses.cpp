// The server's responses after the join.
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/session.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& lg() { return log::logger("rtc.session"); }

std::expected<media::SessionDescription, EngineError> parse_description(const pb::SessionDescription& d) {
  auto type = media::sdp_type_from_text(d.type());
  if (!type) return std::unexpected(EngineError::internal(type.error()));
  auto parsed = media::session_description_parse(d.sdp(), *type);
  if (!parsed) return std::unexpected(EngineError::internal(media::to_string(parsed.error())));
  return std::move(*parsed);
}

}  // namespace

asio::awaitable<HandlerResult> handle_signal_event(std::shared_ptr<SessionShared> session,
                                                   pb::SignalResponse response) {
  switch (response.message_case()) {
    case pb::SignalResponse::kAnswer: {
      lg().debug("received publisher answer: {}", describe(response.answer()));
      auto answer = parse_description(response.answer());
      if (!answer) co_return std::unexpected(answer.error());
      co_return co_await session->publisher->set_remote_description(std::move(*answer));
    }
    case pb::SignalResponse::kOffer: {
      if (session->single_pc_mode) {
        lg().warn("received unexpected offer in single PC mode, ignoring");
        co_return HandlerResult{};
      }
      lg().debug("received subscriber offer: {}", describe(response.offer()));
      auto offer = parse_description(response.offer());
      if (!offer) co_return std::unexpected(offer.error());
      auto answer = co_await session->subscriber->create_answer(std::move(*offer));
      if (!answer) co_return std::unexpected(answer.error());
      pb::SignalRequest request;
      request.mutable_answer()->set_type("answer");
      request.mutable_answer()->set_sdp(answer->to_string());
      request.mutable_answer()->set_id(0);
      session->signal_client->send(std::move(request));
      co_return HandlerResult{};
    }
    case pb::SignalResponse::kTrickle: {
      const auto& trickle = response.trickle();
      auto json = read_ice_candidate_json(trickle.candidate_init());
      if (!json) co_return std::unexpected(EngineError::internal(json.error()));
      auto candidate = media::ice_candidate_parse(json->sdp_mid, json->sdp_mline_index, json->candidate);
      if (!candidate) co_return std::unexpected(EngineError::internal(media::to_string(candidate.error())));
      const bool subscriber = trickle.target() == pb::SUBSCRIBER;
      lg().debug("remote ice_candidate {} {}", candidate->debug_string(), subscriber ? "Subscriber" : "Publisher");
      PeerTransport& t = subscriber && session->subscriber ? *session->subscriber : *session->publisher;
      co_return co_await t.add_ice_candidate(std::move(*candidate));
    }
    default:
      co_return HandlerResult{};
  }
}

}  // namespace vokari::rtc_engine
