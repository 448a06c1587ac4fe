// The statistics model: the media library's statistics report read as typed records.
//
// A report is a JSON array of statistics objects; `read_stats_report` turns it into one
// `RtcStats` per object, in report order, or one `StatsReadError`. Records are plain
// values: every field always holds a value, and a member the report leaves out gives the
// field the default of its kind (empty text, 0, 0.0, false, none, or the value named at
// the field). Member names follow the W3C statistics keys in snake case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vokari::stats {

// ---------------------------------------------------------------------------------------
// Reading errors

enum class StatsReadErrorKind : std::uint8_t {
  // Messages of this kind carry the parser's own explanation where it gives one.
  Syntax,              // the text is not JSON
  // Also covers a report that is not an array, and an element written as an array under a type
  // other than "track".
  InvalidType,         // a value of the wrong JSON kind
  InvalidValue,        // an integer out of range, or an enumeration object of 0 or 2+ members
  // For example ["track", 1], which has length 2 where 1 is expected.
  InvalidLength,       // a "track" array element with items after the tag
  UnknownVariant,      // a "type" or enumeration text that names nothing
  MissingField,        // an element without "type"
  // A repeated key that the record does not know is ignored rather than reported.
  DuplicateField,      // a key twice within one group (or "type" twice)
  TrailingCharacters,  // something other than white space after the report
  // The reader accepts 64 levels, counting the report's array and the element.
  TooDeep,             // nesting beyond what a report can hold
};

// Describes the one problem that ended the reading. read_stats_report fills in the position before
// it returns the error, so a line of 0 means that no position has been set.
struct StatsReadError {
  StatsReadErrorKind kind = StatsReadErrorKind::Syntax;
  // Holds the explanation alone; the position is kept apart in line and column.
  std::string message;
  // Where reading stopped: 1-based line, and the number of bytes read on that line.
  std::size_t line = 0;
  // Counts bytes since the last line break, not characters, so a two-byte UTF-8 letter adds 2. It
  // is 0 when reading stopped right at the start of a line.
  std::size_t column = 0;

  // "<message> at line L column C"
  std::string to_string() const;
};

// ---------------------------------------------------------------------------------------
// Enumerations. The index of each value is its position in the texts table.

enum class DataChannelState : std::uint8_t { Connecting, Open, Closing, Closed };
// Unknown has a text of its own, so a report can state it outright.
enum class IceRole : std::uint8_t { Unknown, Controlling, Controlled };
// Unknown comes last here but first in IceRole, so a zero value means Client, not an unknown role.
enum class DtlsRole : std::uint8_t { Client, Server, Unknown };
enum class DtlsTransportState : std::uint8_t { New, Connecting, Connected, Closed, Failed };
enum class IceTransportState : std::uint8_t { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
// The order must follow the texts below, as for the other enumerations: a swap on one side alone
// still compiles and pairs values with the wrong texts.
enum class CandidatePairState : std::uint8_t { Frozen, Waiting, InProgress, Failed, Succeeded };
enum class IceCandidateType : std::uint8_t { Host, Srflx, Prflx, Relay };
enum class IceServerTransportProtocol : std::uint8_t { Udp, Tcp, Tls };
enum class IceTcpCandidateType : std::uint8_t { Active, Passive, So };
enum class QualityLimitationReason : std::uint8_t { None, Cpu, Bandwidth, Other };

// Left undefined in general, so only enumerations given texts below can be used with to_text.
template <class E>
struct EnumTexts;

// Counts the texts by itself but does not compare that count with the number of enumerators. The
// name is the enumeration's own identifier turned into text.
#define VOKARI_STATS_ENUM_TEXTS(E, ...)                                                 \
  template <>                                                                           \
  struct EnumTexts<E> {                                                                 \
    static constexpr std::array texts = std::to_array<std::string_view>({__VA_ARGS__}); \
    static constexpr std::string_view name = #E;                                        \
  }
VOKARI_STATS_ENUM_TEXTS(DataChannelState, "connecting", "open", "closing", "closed");
VOKARI_STATS_ENUM_TEXTS(IceRole, "unknown", "controlling", "controlled");
// Position 2 is "unknown", matching DtlsRole::Unknown; the defaults in TransportFields name the
// enumerator and so do not depend on this order.
VOKARI_STATS_ENUM_TEXTS(DtlsRole, "client", "server", "unknown");
VOKARI_STATS_ENUM_TEXTS(DtlsTransportState, "new", "connecting", "connected", "closed", "failed");
VOKARI_STATS_ENUM_TEXTS(IceTransportState, "new", "checking", "connected", "completed", "disconnected", "failed",
                        "closed");
// The texts are those of the report, not of the enumerators: InProgress stands for "in-progress",
// with a hyphen.
VOKARI_STATS_ENUM_TEXTS(CandidatePairState, "frozen", "waiting", "in-progress", "failed", "succeeded");
VOKARI_STATS_ENUM_TEXTS(IceCandidateType, "host", "srflx", "prflx", "relay");
VOKARI_STATS_ENUM_TEXTS(IceServerTransportProtocol, "udp", "tcp", "tls");
VOKARI_STATS_ENUM_TEXTS(IceTcpCandidateType, "active", "passive", "so");
VOKARI_STATS_ENUM_TEXTS(QualityLimitationReason, "none", "cpu", "bandwidth", "other");
#undef VOKARI_STATS_ENUM_TEXTS

// For an enumeration without texts the expression is invalid, which makes the concept false
// instead of breaking the build inside a template.
template <class E>
concept StatsEnum = requires {
  EnumTexts<E>::texts;
};

// Uses the value as a position: CandidatePairState::InProgress is 2 and gives "in-progress". The
// value must be one of the declared enumerators, as the index is not checked.
template <StatsEnum E>
constexpr std::string_view to_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------
// Field groups

struct BaseFields {
  std::string id;
  // A whole number, unlike the other timestamps in these groups, which are floating point.
  std::int64_t timestamp = 0;  // microseconds

  // Compares member by member, here and in the other groups. Floating-point fields are compared
  // exactly, so two readings match only if their values are identical, and a NaN never matches.
  bool operator==(const BaseFields&) const = default;
};

// Fields are filled through the table in records.cpp that pairs keys with members. A field added
// here without a row there still compiles, but stays at its default; the same goes for the other
// groups.
struct CodecFields {
  std::uint32_t payload_type = 0;
  std::string transport_id;
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint32_t channels = 0;
  std::string sdp_fmtp_line;

  bool operator==(const CodecFields&) const = default;
};

// Common to the four RTP stream records, local and remote, inbound and outbound.
struct RtpStreamFields {
  std::uint32_t ssrc = 0;
  // Kept as text rather than an enumeration, so a kind not foreseen here is stored and causes no
  // error.
  std::string kind;
  std::string transport_id;
  std::string codec_id;

  bool operator==(const RtpStreamFields&) const = default;
};

struct ReceivedRtpStreamFields {
  std::uint64_t packets_received = 0;
  // Signed, unlike the received count, because RTP counts duplicates as received and the loss can
  // therefore fall below zero.
  std::int64_t packets_lost = 0;
  double jitter = 0.0;

  bool operator==(const ReceivedRtpStreamFields&) const = default;
};

struct SentRtpStreamFields {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;

  bool operator==(const SentRtpStreamFields&) const = default;
};

// Holds audio and video fields side by side; the kind in RtpStreamFields tells which of them
// matter. A zero may mean a reported zero or an absent member, since the two are not kept apart.
struct InboundRtpStreamFields {
  std::string track_identifier;
  std::string mid;
  std::string remote_id;
  // Frame counters like this one are 32 bits wide, while byte and sample counters are 64; a report
  // value too large for its field is an error, not a wrapped number.
  std::uint32_t frames_decoded = 0;
  std::uint32_t key_frames_decoded = 0;
  std::uint32_t frames_rendered = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  std::uint64_t qp_sum = 0;
  double total_decode_time = 0.0;
  double total_inter_frame_delay = 0.0;
  double total_squared_inter_frame_delay = 0.0;
  std::uint32_t pause_count = 0;
  double total_pauses_duration = 0.0;
  std::uint32_t freeze_count = 0;
  double total_freezes_duration = 0.0;
  double last_packet_received_timestamp = 0.0;
  std::uint64_t header_bytes_received = 0;
  std::uint64_t packets_discarded = 0;
  std::uint64_t fec_bytes_received = 0;
  std::uint64_t fec_packets_received = 0;
  std::uint64_t fec_packets_discarded = 0;
  std::uint64_t bytes_received = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
  double total_processing_delay = 0.0;
  double estimated_playout_timestamp = 0.0;
  double jitter_buffer_delay = 0.0;
  double jitter_buffer_target_delay = 0.0;
  // May be 0, so check it before dividing jitter_buffer_delay by it to get a mean.
  std::uint64_t jitter_buffer_emitted_count = 0;
  double jitter_buffer_minimum_delay = 0.0;
  std::uint64_t total_samples_received = 0;
  std::uint64_t concealed_samples = 0;
  std::uint64_t silent_concealed_samples = 0;
  std::uint64_t concealment_events = 0;
  std::uint64_t inserted_samples_for_deceleration = 0;
  std::uint64_t removed_samples_for_acceleration = 0;
  double audio_level = 0.0;
  double total_audio_energy = 0.0;
  double total_samples_duration = 0.0;
  std::uint64_t frames_received = 0;
  std::string decoder_implementation;
  std::string playout_id;
  bool power_efficient_decoder = false;
  std::uint64_t frames_assembled_from_multiple_packets = 0;
  double total_assembly_time = 0.0;
  std::uint64_t retransmitted_packets_received = 0;
  std::uint64_t retransmitted_bytes_received = 0;
  std::uint32_t rtx_ssrc = 0;
  std::uint32_t fec_ssrc = 0;

  bool operator==(const InboundRtpStreamFields&) const = default;
};

// The sending side's counterpart to the inbound group. Packet and byte totals are not here but in
// SentRtpStreamFields, which the same record holds.
struct OutboundRtpStreamFields {
  std::string mid;
  std::string media_source_id;
  std::string remote_id;
  std::string rid;
  std::uint64_t header_bytes_sent = 0;
  std::uint64_t retransmitted_packets_sent = 0;
  std::uint64_t retransmitted_bytes_sent = 0;
  std::uint32_t rtx_ssrc = 0;
  double target_bitrate = 0.0;
  std::uint64_t total_encoded_bytes_target = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  std::uint32_t frames_sent = 0;
  std::uint32_t huge_frames_sent = 0;
  std::uint32_t frames_encoded = 0;
  std::uint32_t key_frames_encoded = 0;
  std::uint64_t qp_sum = 0;
  double total_encode_time = 0.0;
  double total_packet_send_delay = 0.0;
  // An absent member and an explicit "none" both give this value.
  QualityLimitationReason quality_limitation_reason = QualityLimitationReason::None;
  // Keyed by text and not by QualityLimitationReason, so the keys are not limited to that
  // enumeration. The map is ordered, so comparison does not depend on the order in the report.
  std::map<std::string, double> quality_limitation_durations;
  std::uint32_t quality_limitation_resolution_changes = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
  std::string encoder_implementation;
  bool power_efficient_encoder = false;
  bool active = false;
  std::string scalability_mode;

  bool operator==(const OutboundRtpStreamFields&) const = default;
};

// Used together with ReceivedRtpStreamFields, which supplies the packet counts and jitter for the
// same record.
struct RemoteInboundRtpStreamFields {
  std::string local_id;
  double round_trip_time = 0.0;
  double total_round_trip_time = 0.0;
  double fraction_lost = 0.0;
  // Stays 0 when absent, so a mean taken from total_round_trip_time has to check it first: 0.6
  // over 3 measurements gives 0.2, but over 0 there is no mean.
  std::uint64_t round_trip_time_measurements = 0;

  bool operator==(const RemoteInboundRtpStreamFields&) const = default;
};

struct RemoteOutboundRtpStreamFields {
  std::string local_id;
  // Floating point and separate from the integer timestamp in BaseFields; the two must not be
  // compared without converting.
  double remote_timestamp = 0.0;
  std::uint64_t reports_sent = 0;
  double round_trip_time = 0.0;
  double total_round_trip_time = 0.0;
  std::uint64_t round_trip_time_measurements = 0;

  bool operator==(const RemoteOutboundRtpStreamFields&) const = default;
};

// The part that audio and video sources have in common. It is read before both of the groups
// below.
struct MediaSourceFields {
  std::string track_identifier;
  std::string kind;

  bool operator==(const MediaSourceFields&) const = default;
};

// Present in video sources too, where it keeps its defaults unless the report supplies these keys.
struct AudioSourceFields {
  double audio_level = 0.0;
  double total_audio_energy = 0.0;
  double total_samples_duration = 0.0;
  double echo_return_loss = 0.0;
  double echo_return_loss_enhancement = 0.0;
  double dropped_samples_duration = 0.0;
  std::uint32_t dropped_samples_events = 0;
  double total_capture_delay = 0.0;
  std::uint64_t total_samples_captured = 0;

  bool operator==(const AudioSourceFields&) const = default;
};

// Present in audio sources too, so a width of 0 does not by itself tell the kind; use the kind in
// MediaSourceFields.
struct VideoSourceFields {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 0;
  double frames_per_second = 0.0;

  bool operator==(const VideoSourceFields&) const = default;
};

struct AudioPlayoutFields {
  // Stands in this group because the playout record has no RTP stream group to supply it.
  std::string kind;
  double synthesized_samples_duration = 0.0;
  std::uint32_t synthesized_samples_events = 0;
  double total_samples_duration = 0.0;
  double total_playout_delay = 0.0;
  std::uint64_t total_samples_count = 0;

  bool operator==(const AudioPlayoutFields&) const = default;
};

struct PeerConnectionFields {
  std::uint32_t data_channels_opened = 0;
  std::uint32_t data_channels_closed = 0;

  bool operator==(const PeerConnectionFields&) const = default;
};

struct DataChannelFields {
  std::string label;
  std::string protocol;
  std::int32_t data_channel_identifier = 0;
  // None means that the report gave no state. A plain enumeration would have to start at
  // Connecting and could not show the difference.
  std::optional<DataChannelState> state;
  std::uint32_t messages_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t messages_received = 0;
  std::uint64_t bytes_received = 0;

  bool operator==(const DataChannelFields&) const = default;
};

// Mixes two ways of saying "not known": the roles have an Unknown value to fall back on, while the
// states have none and are optional instead.
struct TransportFields {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // The default makes an absent role and a reported "unknown" look the same.
  IceRole ice_role = IceRole::Unknown;
  std::string ice_local_username_fragment;
  std::optional<DtlsTransportState> dtls_state;
  std::optional<IceTransportState> ice_state;
  std::string selected_candidate_pair_id;
  std::string local_certificate_id;
  std::string remote_certificate_id;
  std::string tls_version;
  std::string dtls_cipher;
  DtlsRole dtls_role = DtlsRole::Unknown;
  std::string srtp_cipher;
  std::uint32_t selected_candidate_pair_changes = 0;

  bool operator==(const TransportFields&) const = default;
};

struct CandidatePairFields {
  std::string transport_id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  // None is distinct from Frozen, the value at position 0.
  std::optional<CandidatePairState> state;
  bool nominated = false;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  double last_packet_sent_timestamp = 0.0;
  double last_packet_received_timestamp = 0.0;
  double total_round_trip_time = 0.0;
  double current_round_trip_time = 0.0;
  double available_outgoing_bitrate = 0.0;
  double available_incoming_bitrate = 0.0;
  std::uint64_t requests_received = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t consent_requests_sent = 0;
  // Narrower than packets_sent and the byte count beside it, so widen it before adding it to
  // 64-bit totals.
  std::uint32_t packets_discarded_on_send = 0;
  std::uint64_t bytes_discarded_on_send = 0;

  bool operator==(const CandidatePairFields&) const = default;
};

// Shared by local and remote candidates; which side a candidate belongs to is told by the record
// type, not by a field here.
struct IceCandidateFields {
  std::string transport_id;
  std::string address;
  // Signed, with 0 for an absent port, so 0 cannot be taken as a reported port number.
  std::int32_t port = 0;
  std::string protocol;
  std::optional<IceCandidateType> candidate_type;
  std::int32_t priority = 0;
  std::string url;
  // Optional because IceServerTransportProtocol has no value for "none"; without this, a missing
  // protocol would read as Udp.
  std::optional<IceServerTransportProtocol> relay_protocol;
  std::string foundation;
  std::string related_address;
  std::int32_t related_port = 0;
  std::string username_fragment;
  std::optional<IceTcpCandidateType> tcp_type;
  // The one optional text: it keeps an absent member apart from an empty string, which the plain
  // strings in this group cannot do.
  std::optional<std::string> network_type;

  bool operator==(const IceCandidateFields&) const = default;
};

struct CertificateFields {
  std::string fingerprint;
  std::string fingerprint_algorithm;
  std::string base64_certificate;
  std::string issuer_certificate_id;

  bool operator==(const CertificateFields&) const = default;
};

struct StreamFields {
  std::string stream_identifier;

  bool operator==(const StreamFields&) const = default;
};

// ---------------------------------------------------------------------------------------
// Records, each with its groups in reading order

struct CodecStats {
  // The base comes first in this and the following records. The reading order itself is set by
  // for_each_group in records.cpp, so a group added to a record must be added there as well.
  BaseFields base;
  CodecFields codec;

  bool operator==(const CodecStats&) const = default;
};

struct InboundRtpStats {
  BaseFields base;
  RtpStreamFields rtp_stream;
  ReceivedRtpStreamFields received;
  InboundRtpStreamFields inbound;

  bool operator==(const InboundRtpStats&) const = default;
};

// Shares its stream group with the inbound record but takes the sent counters instead of the
// received ones.
struct OutboundRtpStats {
  BaseFields base;
  RtpStreamFields rtp_stream;
  SentRtpStreamFields sent;
  OutboundRtpStreamFields outbound;

  bool operator==(const OutboundRtpStats&) const = default;
};

// Despite the separate type, its received group is the same one InboundRtpStats uses, so code
// written for that group serves both.
struct RemoteInboundRtpStats {
  BaseFields base;
  RtpStreamFields rtp_stream;
  ReceivedRtpStreamFields received;
  RemoteInboundRtpStreamFields remote_inbound;

  bool operator==(const RemoteInboundRtpStats&) const = default;
};

// Pairs the sent counters, as OutboundRtpStats does, with its own last group.
struct RemoteOutboundRtpStats {
  BaseFields base;
  RtpStreamFields rtp_stream;
  SentRtpStreamFields sent;
  RemoteOutboundRtpStreamFields remote_outbound;

  bool operator==(const RemoteOutboundRtpStats&) const = default;
};

// Holds both the audio and the video group at all times, whatever the source's kind.
struct MediaSourceStats {
  BaseFields base;
  MediaSourceFields source;
  AudioSourceFields audio;
  VideoSourceFields video;

  bool operator==(const MediaSourceStats&) const = default;
};

struct MediaPlayoutStats {
  BaseFields base;
  AudioPlayoutFields playout;

  bool operator==(const MediaPlayoutStats&) const = default;
};

struct PeerConnectionStats {
  BaseFields base;
  PeerConnectionFields peer_connection;

  bool operator==(const PeerConnectionStats&) const = default;
};

struct DataChannelStats {
  BaseFields base;
  DataChannelFields data_channel;

  bool operator==(const DataChannelStats&) const = default;
};

struct TransportStats {
  BaseFields base;
  TransportFields transport;

  bool operator==(const TransportStats&) const = default;
};

struct CandidatePairStats {
  BaseFields base;
  CandidatePairFields pair;

  bool operator==(const CandidatePairStats&) const = default;
};

struct LocalCandidateStats {
  BaseFields base;
  IceCandidateFields candidate;

  bool operator==(const LocalCandidateStats&) const = default;
};

// Has the same members as LocalCandidateStats but is a type of its own, so the two take different
// places in RtcStats and keep their "type" texts apart.
struct RemoteCandidateStats {
  BaseFields base;
  IceCandidateFields candidate;

  bool operator==(const RemoteCandidateStats&) const = default;
};

struct CertificateStats {
  BaseFields base;
  CertificateFields certificate;

  bool operator==(const CertificateStats&) const = default;
};

struct StreamStats {
  BaseFields base;
  StreamFields stream;

  bool operator==(const StreamStats&) const = default;
};

// The "track" objects carry nothing that is read.
struct Track {
  // With no members to compare, two tracks are always equal, even if their objects in the report
  // had different ids.
  bool operator==(const Track&) const = default;
};

// One statistics object; the alternative's index is the one of its "type" in
// `stats_type_texts`.
using RtcStats =
    std::variant<CodecStats, InboundRtpStats, OutboundRtpStats, RemoteInboundRtpStats, RemoteOutboundRtpStats,
                 MediaSourceStats, MediaPlayoutStats, PeerConnectionStats, DataChannelStats, TransportStats,
                 CandidatePairStats, LocalCandidateStats, RemoteCandidateStats, CertificateStats, StreamStats, Track>;

// Must keep the order of RtcStats: the reader uses a text's position to choose the record, and
// stats_type_of goes the other way. "data-channel" stands at 8, and so does DataChannelStats. The
// compiler does not notice two entries swapped on one side only. "track" stays last, since the
// index sequence in records.cpp stops just before it.
inline constexpr std::array<std::string_view, 16> stats_type_texts{
    "codec",          "inbound-rtp",     "outbound-rtp",     "remote-inbound-rtp", "remote-outbound-rtp",
    "media-source",   "media-playout",   "peer-connection",  "data-channel",       "transport",
    "candidate-pair", "local-candidate", "remote-candidate", "certificate",        "stream",
    "track"};

// The "type" text of a record.
std::string_view stats_type_of(const RtcStats& stats);

// ---------------------------------------------------------------------------------------
// Reading

// Reads a whole report: every record in report order, or the first error (and no records).
std::expected<std::vector<RtcStats>, StatsReadError> read_stats_report(std::string_view text);

// Every member name a record of the given "type" index reads, in group order ("id" and
// "timestamp" first). Empty for "track". Lets callers and tests compare the model with
// what a media library writes.
std::vector<std::string_view> stats_record_keys(std::size_t type_index);

}  // namespace vokari::stats
