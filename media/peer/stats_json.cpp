/*
 * Writes a statistics report as JSON by appending piece by piece to one caller-owned string. The
 * report loop hands each object to append_stats_json, which writes three fixed fields and passes
 * each member to append_member, where the member's type tag picks the writer. Text already in the
 * string is not taken back, so a value is judged before its comma and name go out. Separators
 * belong to the loops and to append_member; the value writers add none after themselves.
 */
#include "media/peer/stats_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "api/stats/rtc_stats.h"
#include "api/stats/rtc_stats_report.h"
#include "utils/utf8.h"

namespace vokari::media {
namespace {

using Member = webrtc::RTCStatsMemberInterface;

template <class T>
void append_number(T value, std::string& out) {
  // Large enough for the number types used here: the lowest 64-bit integer takes 20 characters and
  // the longest shortest-form double 24, as in -2.2250738585072014e-308. If the conversion failed,
  // the appended range would be empty.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc{} ? end : buf);
}

// Shortest text that reads back as the same double; callers skip non-finite values.
void append_double(double value, std::string& out) { append_number(value, out); }

template <class T>
const T& value_of(const Member& member) {
  // T must match the member's type tag and the member must be defined; append_member settles both
  // before it gets here. The reference points into the member, so it must not outlive the report.
  return *member.cast_to<webrtc::RTCStatsMember<T>>();
}

template <class T>
void append_sequence(const Member& member, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& item : value_of<std::vector<T>>(member)) {
    if (!first) out += ',';
    first = false;
    if constexpr (std::is_same_v<T, bool>) {
      out += item ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
      append_json_string(item, out);
    } else if constexpr (std::is_same_v<T, double>) {
      // JSON has no text for NaN or infinity. The sequence 1.5, NaN, 2 becomes [1.5,null,2], so
      // the third item keeps its index.
      if (std::isfinite(item)) {
        append_double(item, out);
      } else {
        out += "null";  // an array keeps its positions
      }
    } else {
      append_number(item, out);
    }
  }
  out += ']';
}

template <class T>
void append_map(const Member& member, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : value_of<std::map<std::string, T>>(member)) {
    if constexpr (std::is_same_v<T, double>) {
      // Entries are found by key, so one can be dropped without shifting the others. The skip
      // comes before the comma: a = NaN, b = 1.5 gives {"b":1.5} with no stray separator.
      if (!std::isfinite(item)) continue;
    }
    if (!first) out += ',';
    first = false;
    append_json_string(key, out);
    out += ':';
    append_number(item, out);
  }
  out += '}';
}

// Appends ,"name":value for a member that has a value worth writing.
void append_member(const Member& member, std::string& out) {
  if (!member.is_defined()) return;
  // The type test comes first, so the value is read as a double only when it is one.
  if (member.type() == Member::kDouble && !std::isfinite(value_of<double>(member))) return;
  // A leading comma is right even for the first member, because append_stats_json has already
  // written the timestamp field.
  out += ',';
  append_json_string(member.name(), out);
  out += ':';
  switch (member.type()) {
    case Member::kBool: out += value_of<bool>(member) ? "true" : "false"; break;
    case Member::kInt32: append_number(value_of<std::int32_t>(member), out); break;
    case Member::kUint32: append_number(value_of<std::uint32_t>(member), out); break;
    case Member::kInt64: append_number(value_of<std::int64_t>(member), out); break;
    case Member::kUint64: append_number(value_of<std::uint64_t>(member), out); break;
    case Member::kDouble: append_double(value_of<double>(member), out); break;
    case Member::kString: append_json_string(value_of<std::string>(member), out); break;
    case Member::kSequenceBool: append_sequence<bool>(member, out); break;
    case Member::kSequenceInt32: append_sequence<std::int32_t>(member, out); break;
    case Member::kSequenceUint32: append_sequence<std::uint32_t>(member, out); break;
    case Member::kSequenceInt64: append_sequence<std::int64_t>(member, out); break;
    case Member::kSequenceUint64: append_sequence<std::uint64_t>(member, out); break;
    case Member::kSequenceDouble: append_sequence<double>(member, out); break;
    case Member::kSequenceString: append_sequence<std::string>(member, out); break;
    case Member::kMapStringUint64: append_map<std::uint64_t>(member, out); break;
    case Member::kMapStringDouble: append_map<double>(member, out); break;
    default: out += "null"; break;  // a member kind this build does not know
  }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass
    // the ASCII test below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A length of zero means no valid sequence starts here. Then one byte is replaced and skipped,
    // so the loop still advances and can pick up valid text right after it.
    if (const std::size_t n = utf8_sequence_at(text, i).length) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

void append_stats_json(const webrtc::RTCStats& stats, std::string& out) {
  out += "{\"type\":";
  append_json_string(stats.type(), out);
  out += ",\"id\":";
  append_json_string(stats.id(), out);
  out += ",\"timestamp\":";
  append_number(stats.timestamp_us(), out);
  for (const Member* member : stats.Members()) append_member(*member, out);
  out += '}';
}

std::string stats_report_to_json(const webrtc::RTCStatsReport& report) {
  std::string out = "[";
  bool first = true;
  for (const webrtc::RTCStats& stats : report) {
    if (!first) out += ',';
    first = false;
    append_stats_json(stats, out);
  }
  out += ']';
  return out;
}

}  // namespace vokari::media
