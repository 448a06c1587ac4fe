/*
 * Turns SDP text and ICE candidate text into wrappers around the media library's objects, and back
 * into text. Parsing asks the library to build the object; a failure comes back as an
 * SdpParseError holding the offending line and a description, and a success is wrapped. A session
 * description has a single owner and can be released once, while a candidate is held through a
 * shared pointer to const and duplicated by rebuilding it. The accessors of both go through
 * native(), which checks for a null pointer first.
 */
#include "media/peer/session_description.h"
#include "media/factory/native.h"

#include <api/jsep.h>
#include <pc/media_protocol_names.h>
#include <pc/session_description.h>

#include <optional>

#include <fmt/format.h>

namespace vokari::media {

namespace {
// Both tables are indexed by the numeric value of SdpType, so their order must match the codes.
// The asserts below pin the library's codes to the same order, because values are cast between the
// two enums by number.
constexpr std::string_view kSdpTypeTexts[] = {"offer", "pranswer", "answer", "rollback"};
constexpr std::string_view kSdpTypeNames[] = {"Offer", "PrAnswer", "Answer", "Rollback"};
static_assert(static_cast<int>(webrtc::SdpType::kOffer) == 0);
static_assert(static_cast<int>(webrtc::SdpType::kPrAnswer) == 1);
static_assert(static_cast<int>(webrtc::SdpType::kAnswer) == 2);
static_assert(static_cast<int>(webrtc::SdpType::kRollback) == 3);
}  // namespace

// The match is exact and case-sensitive: "answer" is found at index 2 and becomes code 2, while
// "Answer" is an error.
std::expected<SdpType, std::string> sdp_type_from_text(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (text == kSdpTypeTexts[i]) return static_cast<SdpType>(i);
  }
  return std::unexpected(std::string("invalid SdpType"));
}

// The mask keeps the index within the four entries, so a code of 4 would read entry 0.
std::string_view sdp_type_as_text(SdpType type) { return kSdpTypeTexts[static_cast<int>(type) & 3]; }

std::string_view debug_string(SdpType type) { return kSdpTypeNames[static_cast<int>(type) & 3]; }

SdpType sdp_type_from_code(int code) { return enum_from_code<SdpType>(code, 4, "unknown SdpType"); }

std::string to_string(const SdpParseError& error) {
  return fmt::format("Failed to parse sdp: {} - {}", error.line, error.description);
}

std::string debug_string(const SdpParseError& error) {
  return fmt::format("SdpParseError {{ line: {}, description: {} }}", quoted(error.line), quoted(error.description));
}

// --- SessionDescription ---------------------------------------------------------------

SessionDescription::SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> native)
    : native_(std::move(native)) {}
// Defaulted here, where jsep.h makes the native type complete, as the unique_ptr needs in order to
// delete it. A moved-from description holds null.
SessionDescription::SessionDescription(SessionDescription&&) noexcept = default;
SessionDescription& SessionDescription::operator=(SessionDescription&&) noexcept = default;
SessionDescription::~SessionDescription() = default;

const webrtc::SessionDescriptionInterface& SessionDescription::native() const {
  if (!native_) fault_null_unique("SessionDescription");
  return *native_;
}

// Hands ownership to the caller and leaves this object null, so a later native() or release()
// takes its fault branch.
std::unique_ptr<webrtc::SessionDescriptionInterface> SessionDescription::release() {
  if (!native_) fault_null_unique_change("SessionDescription");
  return std::move(native_);
}

SdpType SessionDescription::sdp_type() const { return sdp_type_from_code(static_cast<int>(native().GetType())); }

std::string SessionDescription::to_string() const {
  std::string out;
  native().ToString(&out);
  return out;
}

SessionDescription SessionDescription::clone() const { return SessionDescription(native().Clone()); }

// The media:: qualifier is needed because this member hides the free function of the same name. An
// offer prints as SessionDescription { sdp_type: Offer }.
std::string SessionDescription::debug_string() const {
  return fmt::format("SessionDescription {{ sdp_type: {} }}", media::debug_string(sdp_type()));
}

namespace {

// The `index`th media line ("m=...") of `sdp`, without its line end.
std::string media_line(std::string_view sdp, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < sdp.size();) {
    std::size_t end = sdp.find('\n', at);
    // A last line without a line end runs to the end of the text; the step to end + 1 then ends
    // the loop.
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The count rises only on media lines, as the left test is evaluated first. For index 1, the
    // first "m=" line compares 0 and raises the count to 1, and the second matches. With too few
    // media lines the result is empty.
    if (line.starts_with("m=") && seen++ == index) return std::string(line);
    at = end + 1;
  }
  return {};
}

// A media section of a kind the library does not know, over DTLS/SCTP, parses but stops
// the program when the description is printed (the library takes every DTLS/SCTP section
// for a data section): the index of the first one, if any.
std::optional<std::size_t> unprintable_section(const webrtc::SessionDescriptionInterface& description) {
  const auto* d = description.description();
  // A description without content, such as a rollback, has no sections to check.
  if (d == nullptr) return std::nullopt;
  const auto& contents = d->contents();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto* media = contents[i].media_description();
    if (media != nullptr && media->as_sctp() == nullptr && cricket::IsDtlsSctp(media->protocol())) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SessionDescription, SdpParseError> session_description_parse(std::string_view sdp, SdpType type) {
  webrtc::SdpParseError error;
  auto native = webrtc::CreateSessionDescription(static_cast<webrtc::SdpType>(type), std::string(sdp), &error);
  if (!native) return std::unexpected(SdpParseError{std::move(error.line), std::move(error.description)});
  // This check must come before wrapping, since to_string() on the wrapper prints the description.
  // The section index doubles as the media line index, which lets the error quote the matching
  // line.
  if (auto section = unprintable_section(*native))
    return std::unexpected(
        SdpParseError{media_line(sdp, *section), "DTLS/SCTP media section that is not a data section"});
  return session_description_from_native(std::move(native));
}

// --- IceCandidate ---------------------------------------------------------------------

IceCandidate::IceCandidate(std::shared_ptr<const webrtc::IceCandidateInterface> native) : native_(std::move(native)) {}

const webrtc::IceCandidateInterface& IceCandidate::native() const {
  if (!native_) fault_null_shared("IceCandidate");
  return *native_;
}

std::string IceCandidate::sdp_mid() const { return native().sdp_mid(); }

std::int32_t IceCandidate::sdp_mline_index() const { return native().sdp_mline_index(); }

std::string IceCandidate::to_string() const {
  std::string out;
  native().ToString(&out);
  return out;
}

namespace {
// Rebuilds the candidate from its mid, line index and candidate data, so the result is a separate
// object with its own lifetime.
std::unique_ptr<webrtc::IceCandidateInterface> copy_native(const webrtc::IceCandidateInterface& n) {
  return webrtc::CreateIceCandidate(n.sdp_mid(), n.sdp_mline_index(), n.candidate());
}
}  // namespace

std::unique_ptr<webrtc::IceCandidateInterface> IceCandidate::native_copy() const { return copy_native(native()); }

IceCandidate IceCandidate::clone() const { return copy_of(native()); }

IceCandidate IceCandidate::copy_of(const webrtc::IceCandidateInterface& native) {
  return IceCandidate(std::shared_ptr<const webrtc::IceCandidateInterface>(copy_native(native)));
}

std::string IceCandidate::debug_string() const {
  return fmt::format("IceCandidate {{ candidate: {} }}", quoted(to_string()));
}

std::expected<IceCandidate, SdpParseError> ice_candidate_parse(std::string_view sdp_mid, std::int32_t sdp_mline_index,
                                                               std::string_view candidate) {
  webrtc::SdpParseError error;
  // The library's result goes straight into a unique_ptr, which frees it on every path until
  // ownership passes to the shared pointer below.
  std::unique_ptr<webrtc::IceCandidateInterface> native(
      webrtc::CreateIceCandidate(std::string(sdp_mid), sdp_mline_index, std::string(candidate), &error));
  if (!native) return std::unexpected(SdpParseError{std::move(error.line), std::move(error.description)});
  return NativeDoor::make<IceCandidate>(std::shared_ptr<const webrtc::IceCandidateInterface>(std::move(native)));
}

}  // namespace vokari::media
