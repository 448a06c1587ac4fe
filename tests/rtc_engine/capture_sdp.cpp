// Writes the SDP fixtures of the rewrite tests: an offer and its answer from two peer
// connections negotiated over loopback with the binding, in "\r\n" form (as the media
// library writes them) and in "\n" form. The offer carries a send-receive Opus section, a
// receive-only video section, an inactive audio section and the data channel's section.
//
//   capture_sdp <directory>
#include <cstdio>
#include <fstream>
#include <string>

#include "media/peer/peer_connection_rtp.h"
#include "tests/support/loopback.h"

namespace {

using namespace vokari::media;

std::string lf_only(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: capture_sdp <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  vokari::media::testkit::LoopbackPair pair;
  const auto add = [&](MediaType kind, RtpTransceiverDirection direction) {
    RtpTransceiverInit init;
    init.direction = direction;
    return peer_connection_add_transceiver_for_media(pair.a, kind, init).has_value();
  };
  DataChannelInit reliable;
  reliable.ordered = true;
  if (!add(MediaType::Audio, RtpTransceiverDirection::SendRecv) ||
      !add(MediaType::Video, RtpTransceiverDirection::RecvOnly) ||
      !add(MediaType::Audio, RtpTransceiverDirection::Inactive) || !pair.a.create_data_channel("_reliable", reliable)) {
    std::fprintf(stderr, "could not add the media sections\n");
    return 1;
  }
  if (!pair.negotiate()) return 1;
  const auto offer = pair.a.local_description();
  const auto answer = pair.b.local_description();
  if (!offer || !answer) return 1;
  const bool ok = write(dir + "/offer_crlf.sdp", offer->to_string()) &&
                  write(dir + "/offer_lf.sdp", lf_only(offer->to_string())) &&
                  write(dir + "/answer_crlf.sdp", answer->to_string()) &&
                  write(dir + "/answer_lf.sdp", lf_only(answer->to_string()));
  return ok ? 0 : 1;
}
