/*
 * Edits session descriptions as plain lines: a text is split at its separator into views, the
 * payload types of the wanted codecs are collected from the rtpmap lines, the lines naming those
 * payload types are changed, dropped or added, and the pieces are joined again. The views point
 * into the caller's text, so that text has to stay alive until the join has built a new string. A
 * codec rewrite that finds no matching payload type hands back a copy before any line is touched.
 * The start bitrate is computed apart from the text, and dumping only writes a file.
 */
#include "rtc_engine/sdp_munging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "platform/files.h"
#include "utils/async/clock.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace vokari::rtc_engine {

namespace {

spdlog::logger& sdp_munging_lg() { return log::logger("rtc.sdp"); }

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// One "\r\n" anywhere selects it for the whole text; a lone "\n" then stays inside its piece and
// is written back as it was.
std::string_view separator_of(std::string_view sdp) {
  return sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Every piece between separators, the empty one after a final separator included, so that
// joining gives the text back.
std::vector<std::string_view> split(std::string_view sdp, std::string_view sep) {
  // "a\r\nb\r\n" gives "a", "b" and "", and an empty text gives one empty piece, so the result is
  // never empty.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto at = sdp.find(sep, start);
    if (at == std::string_view::npos) {
      lines.push_back(sdp.substr(start));
      return lines;
    }
    lines.push_back(sdp.substr(start, at - start));
    start = at + sep.size();
  }
}

template <class Lines>
std::string join(const Lines& lines, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += sep;
    first = false;
    out += line;
  }
  return out;
}

// A text that already ended with the separator has an empty last piece, so the join restores the
// ending and nothing is added here.
std::string ensure_trailing(std::string text, std::string_view sep) {
  if (!text.ends_with(sep)) text += sep;
  return text;
}

// Both members are views into the parsed line and become invalid once that line is changed, moved
// or destroyed.
struct Rtpmap {
  std::string_view payload_type;
  std::string_view codec;
};

// "a=rtpmap:<pt> <codec>": the pieces between single white-space characters after the
// prefix; the first is the payload type (never empty), the second the codec piece.
std::optional<Rtpmap> parse_rtpmap(std::string_view line) {
  constexpr std::string_view prefix = "a=rtpmap:";
  const auto t = trim(line);
  if (!t.starts_with(prefix)) return std::nullopt;
  const auto rest = t.substr(prefix.size());
  // The search gives npos when no white space follows, and the minimum turns that into the end of
  // the text. "a=rtpmap:111 opus/48000/2" yields "111" and "opus/48000/2"; with two spaces after
  // the number the codec piece is empty and passes none of the codec tests.
  const auto first_end = std::min(rest.find_first_of(kSpace), rest.size());
  if (first_end == 0) return std::nullopt;
  Rtpmap map{rest.substr(0, first_end), {}};
  if (first_end < rest.size()) {
    const auto codec = rest.substr(first_end + 1);
    map.codec = codec.substr(0, std::min(codec.find_first_of(kSpace), codec.size()));
  }
  return map;
}

// Only A to Z change, independent of the locale; other bytes, UTF-8 sequences included, pass
// through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Payload types of the rtpmap lines whose codec piece passes `match`, in order, each once.
template <class Match>
std::vector<std::string> payload_types(const std::vector<std::string_view>& lines, Match match) {
  std::vector<std::string> pts;
  for (const auto line : lines) {
    const auto map = parse_rtpmap(line);
    if (!map || !match(map->codec)) continue;
    if (std::find(pts.begin(), pts.end(), map->payload_type) == pts.end()) pts.emplace_back(map->payload_type);
  }
  return pts;
}

// A case-sensitive prefix test: "VP8/90000" passes, while "rtx/90000" does not, so retransmission
// payload types get no start bitrate.
bool is_start_bitrate_codec(std::string_view codec) {
  return codec.starts_with("VP8/90000") || codec.starts_with("VP9/90000") || codec.starts_with("AV1/90000") ||
         codec.starts_with("H264/90000") || codec.starts_with("H265/90000");
}

}  // namespace

std::string munge_inactive_to_recvonly(std::string_view sdp) {
  const auto sep = separator_of(sdp);
  std::vector<std::string_view> lines = split(sdp, sep);
  bool in_rtp_section = false;
  for (auto& line : lines) {
    const auto t = trim(line);
    // Each m-line decides anew for the lines below it: "UDP/TLS/RTP/SAVPF" switches the rewrite
    // on, "UDP/DTLS/SCTP" switches it off. Before the first m-line it is off, which protects the
    // session part.
    if (t.size() > 1 && t.starts_with("m=")) in_rtp_section = t.find("RTP/") != std::string_view::npos;
    if (in_rtp_section && t == "a=inactive") line = "a=recvonly";
  }
  return ensure_trailing(join(lines, sep), sep);
}

std::string munge_opus_stereo(std::string_view sdp) {
  const auto sep = separator_of(sdp);
  const auto lines = split(sdp, sep);
  const auto pts = payload_types(lines, [](std::string_view codec) { return codec.starts_with("opus/48000"); });
  if (pts.empty()) return std::string(sdp);
  std::vector<std::string> out(lines.begin(), lines.end());
  for (auto& line : out) {
    for (const auto& pt : pts) {
      // The space after the payload type keeps 11 from matching the line of 111. The collected
      // types are distinct, so at most one can match a line and the loop may stop there.
      if (!line.starts_with("a=fmtp:" + pt + " ")) continue;
      if (line.find("stereo=") == std::string::npos) line += ";stereo=1";
      break;
    }
  }
  return ensure_trailing(join(out, sep), sep);
}

std::string strip_opus_nack(std::string_view sdp) {
  const auto sep = separator_of(sdp);
  const auto lines = split(sdp, sep);
  const auto pts =
      payload_types(lines, [](std::string_view codec) { return ascii_lower(codec).starts_with("opus/48000"); });
  if (pts.empty()) return std::string(sdp);
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const auto line : lines) {
    const auto t = trim(line);
    // The whole trimmed line is compared, so "a=rtcp-fb:111 nack" goes while "a=rtcp-fb:111
    // transport-cc" stays.
    const bool nack =
        std::any_of(pts.begin(), pts.end(), [&](const std::string& pt) { return t == "a=rtcp-fb:" + pt + " nack"; });
    if (!nack) out.push_back(line);
  }
  // Lines are only removed, and the empty piece after a final separator never matches, so the text
  // keeps the ending it came with.
  return join(out, sep);
}

std::string munge_start_bitrate(std::string_view sdp, std::uint32_t kbps) {
  const auto sep = separator_of(sdp);
  const auto lines = split(sdp, sep);
  const auto pts = payload_types(lines, is_start_bitrate_codec);
  if (pts.empty()) return std::string(sdp);

  constexpr std::string_view key = "x-google-start-bitrate=";
  const std::string param = std::string(key) + std::to_string(kbps);
  std::vector<std::string> out(lines.begin(), lines.end());
  for (auto& line : out) {
    for (const auto& pt : pts) {
      if (!line.starts_with("a=fmtp:" + pt + " ")) continue;
      // An existing value is replaced up to the next ";" or the line's end, leaving its neighbours
      // alone. With 1000 kbit/s, "a=fmtp:96 x-google-start-bitrate=300;max-fr=30" becomes
      // "a=fmtp:96 x-google-start-bitrate=1000;max-fr=30".
      if (const auto at = line.find(key); at != std::string::npos) {
        const auto end = line.find(';', at);
        line.replace(at, end == std::string::npos ? std::string::npos : end - at, param);
      } else {
        line += ";" + param;
      }
      break;
    }
  }

  // Payload types that have an fmtp line of whatever content; they were served by the loop above
  // and must not get a second line below. The set owns its strings because the lines are moved
  // away afterwards.
  std::unordered_set<std::string> with_fmtp;
  for (const auto& line : out) {
    const auto t = trim(line);
    if (t.size() <= 6 || !t.starts_with("a=fmtp:")) continue;
    const auto rest = t.substr(7);
    const auto piece = rest.substr(0, std::min(rest.find_first_of(kSpace), rest.size()));
    if (!piece.empty()) with_fmtp.emplace(piece);
  }

  std::vector<std::string> result;
  result.reserve(out.size() + pts.size());
  for (auto& line : out) {
    const auto map = parse_rtpmap(line);
    std::optional<std::string> added;
    if (map && is_start_bitrate_codec(map->codec) && !with_fmtp.contains(std::string(map->payload_type))) {
      added = "a=fmtp:" + std::string(map->payload_type) + " " + param;
      sdp_munging_lg().debug("Creating fmtp line for {} (pt={}): {}", map->codec, map->payload_type, *added);
    }
    // The map's views point into this line, so the added text and the log entry have to be made
    // before the move. The new fmtp line goes directly after its rtpmap line, which keeps it in
    // the same media section.
    result.push_back(std::move(line));
    if (added) result.push_back(std::move(*added));
  }
  return ensure_trailing(join(result, sep), sep);
}

std::optional<std::uint32_t> compute_start_bitrate(std::optional<std::uint64_t> target_bps, bool screen_share,
                                                   std::optional<std::chrono::nanoseconds> connection_setup_time) {
  if (!target_bps) return std::nullopt;
  const auto kbps = static_cast<std::uint32_t>(*target_bps / 1000);
  // The limit applies to the target, not to the result: a target of exactly 300 kbit/s passes and
  // yields 270.
  if (kbps < 300) return std::nullopt;
  // Clamping comes before the cast because converting a double outside the integer's range is
  // undefined behaviour.
  const auto clamp_round = [](double v) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
  };
  std::uint32_t floor = 1000;
  // Without a measured set-up time the floor stays at 1000, as for a fast connection.
  if (connection_setup_time) {
    const double t = std::chrono::duration<double>(*connection_setup_time).count();
    const double f = std::clamp((t - 1.5) * 0.5, 0.0, 1.0);
    floor = clamp_round(1000.0 - 700.0 * f);
  }
  const std::uint32_t cap = std::min(kbps, clamp_round(0.9 * kbps));
  return screen_share ? cap : std::min(floor, cap);
}

// Searches the whole text without parsing lines. The leading space in each name ties the match to
// the start of a codec piece, as in "a=rtpmap:96 VP8/90000".
bool has_start_bitrate_codec(std::string_view sdp) {
  static constexpr std::array<std::string_view, 5> names{" VP8/90000", " VP9/90000", " AV1/90000", " H264/90000",
                                                         " H265/90000"};
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return sdp.find(n) != std::string_view::npos; });
}

void dump_sdp(const rt::Clock& clock, std::string_view label, std::string_view sdp) {
  const char* dir = std::getenv("VOKARI_SDP_DIR");
  if (dir == nullptr) return;
  const std::string_view value(dir);
  // A directory name that is not valid UTF-8 switches the dump off just as an unset variable does.
  if (!is_valid_utf8(value)) return;
  const std::uint64_t ms = rt::unix_millis(clock.wall_now());
  const auto path =
      std::filesystem::path(std::string(value)) / (std::to_string(ms) + "_" + std::string(label) + ".sdp");
  (void)platform::write_private_file(path, sdp);
}

}  // namespace vokari::rtc_engine
