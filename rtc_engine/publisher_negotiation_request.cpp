// Asking for a publisher offer: the offer is made on the runtime, never inline. The
// transport folds offers asked for while one is open into one later offer.
#include "rtc_engine/session.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {
spdlog::logger& lg() { return log::logger("rtc.session"); }
}  // namespace

void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session) {
  session->negotiation_requested.store(true);
  lg().debug("publisher_negotiation_needed: fast_publish={}", session->fast_publish);
  // The transport folds offers asked for while one is open into one later offer.
  auto task = rt::spawn(
      session->executor,
      [weak = std::weak_ptr<SessionShared>(session)]() -> rt::asio::awaitable<void> {
        auto s = weak.lock();
        if (!s || s->closed.load()) co_return;
        auto publisher = s->publisher;
        s.reset();
        if (auto r = co_await publisher->create_offer({}); !r)
          lg().error("publisher negotiation failed: {}", r.error().to_string());
      },
      "publisher negotiation");
}

}  // namespace vokari::rtc_engine
