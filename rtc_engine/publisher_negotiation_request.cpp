// Asking for a publisher offer: the session's negotiation makes it on the runtime, never
// inline.
#include "rtc_engine/session.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {
spdlog::logger& lg() { return log::logger("rtc.session"); }
}  // namespace

void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session) {
  session->negotiation_requested.store(true);
  lg().debug("publisher_negotiation_needed: fast_publish={}", session->fast_publish);
  if (session->negotiation) session->negotiation->publisher_negotiation_needed();
}

}  // namespace vokari::rtc_engine
