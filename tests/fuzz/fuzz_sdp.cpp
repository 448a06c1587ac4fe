// Session descriptions and candidates from the media server: the SDP and candidate
// parsers, the trickle candidate JSON, and the rewriting the engine applies to the
// descriptions it sets. The first input byte picks the road (and the SDP type), the rest
// is the server's text.
// Invariants:
//  - a description that parses prints, and so does its print when that parses again (for
//    odd inputs the library prints what it cannot read back, or reads back differently:
//    the engine keeps the description it had when a rewritten text does not parse);
//  - a candidate that parses prints a text that parses again and prints the same;
//  - every rewrite is a fixed point of itself (running it twice gives what running it once
//    gave), on any text;
//  - candidate JSON that reads writes a text that reads back to the same record, and that
//    text is a fixed point of reading and writing;
//  - a max-message-size found comes from an attribute line that is there.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/peer/session_description.h"
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/sdp_munging.h"
#include "rtc_engine/session_ops.h"

using namespace vokari;
using namespace vokari::rtc_engine;

namespace {

void check_rewrites(std::string_view sdp, std::uint32_t kbps) {
  const std::string recvonly = munge_inactive_to_recvonly(sdp);
  if (munge_inactive_to_recvonly(recvonly) != recvonly) std::abort();
  const std::string stereo = munge_opus_stereo(sdp);
  if (munge_opus_stereo(stereo) != stereo) std::abort();
  const std::string nack = strip_opus_nack(sdp);
  if (strip_opus_nack(nack) != nack) std::abort();
  const std::string bitrate = munge_start_bitrate(sdp, kbps);
  if (munge_start_bitrate(bitrate, kbps) != bitrate) std::abort();
  (void)has_start_bitrate_codec(sdp);
  if (auto size = read_max_message_size(sdp); size && sdp.find("a=max-message-size:") == std::string_view::npos)
    std::abort();
}

void check_description(std::uint8_t pick, std::string_view text) {
  const auto type = static_cast<media::SdpType>(pick % 4);
  auto parsed = media::session_description_parse(text, type);
  if (!parsed) return;
  if (parsed->sdp_type() != type) std::abort();
  const std::string printed = parsed->to_string();
  if (auto again = media::session_description_parse(printed, type)) (void)again->to_string();
  check_rewrites(printed, 300 + pick);
}

void check_candidate(std::uint8_t pick, std::string_view text) {
  const auto cut = text.find('\n');
  const std::string_view mid = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
  const std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
  const std::int32_t index = static_cast<std::int8_t>(pick);
  auto candidate = media::ice_candidate_parse(mid, index, line);
  if (!candidate) return;
  if (candidate->sdp_mid() != mid || candidate->sdp_mline_index() != index) std::abort();
  const std::string printed = candidate->to_string();
  auto again = media::ice_candidate_parse(mid, index, printed);
  if (!again || again->to_string() != printed) std::abort();
  (void)candidate->debug_string();
}

void check_json(std::string_view text) {
  auto record = read_ice_candidate_json(text);
  if (!record) return;
  const std::string written = write_ice_candidate_json(*record);
  auto again = read_ice_candidate_json(written);
  if (!again || !(*again == *record) || write_ice_candidate_json(*again) != written) std::abort();
  // As the trickle handling goes on with it.
  (void)media::ice_candidate_parse(record->sdp_mid, record->sdp_mline_index, record->candidate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0: check_description(pick, text); break;
    case 1: check_candidate(pick, text); break;
    case 2: check_json(text); break;
    default: check_rewrites(text, 300u + pick * 37u); break;
  }
  return 0;
}
