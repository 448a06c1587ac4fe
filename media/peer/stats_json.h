// The statistics report as JSON text, written by the binding itself.
//
// The media library's own RTCStatsReport::ToJson writes text values without escaping them,
// NaN as `nan` and large 64-bit integers with an exponent. Texts from the remote peer
// (track ids, codec format lines, candidate addresses and URLs, data-channel labels) end
// up in those values, so a crafted text could make the report unreadable or reshape it.
// This writer walks RTCStats::Members() instead: texts escaped (invalid UTF-8 replaced by
// U+FFFD), integers written exactly, non-finite numbers left out (they carry no value).
#pragma once

#include <string>

namespace webrtc {
class RTCStats;
class RTCStatsReport;
}  // namespace webrtc

namespace vokari::media {

// The whole report: a JSON array with one object per statistics object, each starting
// with "type", "id" and "timestamp" (microseconds), then every member that has a value.
std::string stats_report_to_json(const webrtc::RTCStatsReport& report);

// One statistics object, as one element of that array, appended to `out`.
void append_stats_json(const webrtc::RTCStats& stats, std::string& out);

// Appends `text` as a JSON string literal (quotes included).
void append_json_string(std::string_view text, std::string& out);

}  // namespace vokari::media
