// Reading a whole statistics report in one pass over the text.
//
// The JSON is tokenised by nlohmann's event parser; the members of each element are held
// as generic values until the element ends (its "type" may stand anywhere), then the
// element's record is read from them. The first problem ends the reading.
#include <iterator>

#include <nlohmann/json.hpp>

#include "media/stats/detail.h"

namespace vokari::stats {
namespace {

using detail::JsonArray;
using detail::JsonObject;
using detail::JsonValue;
using detail::make_error;
using detail::Slot;

// Deeper than any report (array, element, member value, one more level inside it) with
// plenty of room; bounds the work done on a malformed report.
constexpr int kMaxDepth = 64;
// Must equal the position of "track" in stats_type_texts and of Track in RtcStats.
constexpr std::size_t kTrackIndex = 15;

// In the order of stats_type_texts, without an entry for "track", so compare a tag with
// kTrackIndex before using it as an index here. The names serve only error messages.
constexpr std::array<std::string_view, 15> kStructNames{"CodecStats",
                                                        "InboundRtpStats",
                                                        "OutboundRtpStats",
                                                        "RemoteInboundRtpStats",
                                                        "RemoteOutboundRtpStats",
                                                        "MediaSourceStats",
                                                        "MediaPlayoutStats",
                                                        "PeerConnectionStats",
                                                        "DataChannelStats",
                                                        "TransportStats",
                                                        "CandidatePairStats",
                                                        "LocalCandidateStats",
                                                        "RemoteCandidateStats",
                                                        "CertificateStats",
                                                        "StreamStats"};

// A character iterator that publishes how far the parser has read.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Where to publish the position; null in the end iterator, which has nothing to report.
  const char** mark = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    // Copies share the same mark, so the position is published whichever copy the parser advances.
    if (mark) *mark = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    // Goes through the prefix form so that this step is published too.
    ++*this;
    return old;
  }
  // Leaves mark out, since the begin and end iterators differ in it and would otherwise never
  // meet.
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

class ReportReader {
 public:
  // Keeps only a view, so the text must stay alive until run returns.
  explicit ReportReader(std::string_view text) : text_(text), read_to_(text.data()) {}

  // Good for one call: it moves the records out and leaves done_ set.
  std::expected<std::vector<RtcStats>, StatsReadError> run() {
    CountingIterator first{text_.data(), &read_to_};
    CountingIterator last{text_.data() + text_.size(), nullptr};
    // Strict mode makes the parser insist on the end of input after the report; parse_error then
    // sees done_ set and reports trailing characters.
    const bool ok = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    // Checked before ok, because a callback that fails also makes the parser return false, and its
    // own error says more than "not JSON".
    if (error_) return std::unexpected(std::move(*error_));
    if (!ok)
      return std::unexpected(fail_at(make_error(StatsReadErrorKind::Syntax, "not JSON"),
                                     static_cast<std::size_t>(read_to_ - text_.data())));
    return std::move(records_);
  }

  // --- nlohmann SAX interface -----------------------------------------------------------
  bool null() { return value(JsonValue{}); }
  bool boolean(bool b) { return value(JsonValue{b}); }
  bool number_integer(std::int64_t i) {
    // The parser gives non-negative integers as unsigned; keep that class for all of them.
    if (i >= 0) return value(JsonValue{static_cast<std::uint64_t>(i)});
    return value(JsonValue{i});
  }
  bool number_unsigned(std::uint64_t u) { return value(JsonValue{u}); }
  bool number_float(double d, const std::string&) { return value(JsonValue{d}); }
  bool string(std::string& s) { return value(JsonValue{std::move(s)}); }
  // Demanded by the SAX interface; JSON text has no binary values.
  bool binary(std::vector<std::uint8_t>&) {
    return fail(make_error(StatsReadErrorKind::Syntax, "binary value in a JSON text"));
  }
  // The size argument is not used, as the parser cannot know it before reading the members.
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // At depth 2 the key names a member of the element itself; deeper down it belongs to the
    // innermost open container.
    if (depth_ == 2 && build_.empty()) {
      element_key_ = std::move(k);
    } else {
      build_keys_.back() = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The report's closing bracket was already accepted, so the complaint concerns what follows
    // it.
    if (done_) {
      error_ = fail_at(make_error(StatsReadErrorKind::TrailingCharacters, "trailing characters"), position);
      return false;
    }
    // Keep the parser's explanation, without its "[json.exception...] parse error at
    // line L, column C: " prefix: the position is the error's own.
    std::string message = ex.what();
    if (auto colon = message.find(": "); colon != std::string::npos && message.starts_with("[json.exception")) {
      message.erase(0, colon + 2);
    }
    error_ = fail_at(make_error(StatsReadErrorKind::Syntax, std::move(message)), position);
    return false;
  }

 private:
  StatsReadError fail_at(StatsReadError e, std::size_t offset) const {
    // The parser's count can run past the text when it fails at the end of input.
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    e.line = line;
    e.column = offset - line_start;
    return e;
  }

  // Returns false so that a callback can return the call directly, which makes the parser stop.
  bool fail(StatsReadError e) {
    error_ = fail_at(std::move(e), static_cast<std::size_t>(read_to_ - text_.data()));
    return false;
  }

  // Depth 0 is outside the report, 1 inside its array and 2 inside an element. Below that build_
  // holds one entry per open container, so its size is depth_ - 2.
  bool open(bool array) {
    if (depth_ == 0) {
      if (!array) {
        return fail(make_error(StatsReadErrorKind::InvalidType, "invalid type: map, expected a sequence"));
      }
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      element_is_array_ = array;
      depth_ = 2;
      return true;
    }
    // Level 64 can still be opened; the next one is refused.
    if (depth_ >= kMaxDepth) {
      return fail(make_error(StatsReadErrorKind::TooDeep, "recursion limit exceeded"));
    }
    JsonValue container;
    if (array) {
      container.v = JsonArray{};
    } else {
      container.v = JsonObject{};
    }
    build_.push_back(std::move(container));
    // Arrays get an unused key as well, to keep both stacks the same height.
    build_keys_.emplace_back();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) {
      done_ = true;
      return true;
    }
    if (depth_ == 1) return finish_element();
    // Taken off both stacks before value runs, so that it lands in its parent, or in the element
    // if no container is left open.
    JsonValue done = std::move(build_.back());
    build_.pop_back();
    build_keys_.pop_back();
    return value(std::move(done));
  }

  // A complete value (scalar, or a container just closed) at the current depth.
  bool value(JsonValue v) {
    if (!build_.empty()) {
      auto& top = build_.back().v;
      if (auto* array = std::get_if<JsonArray>(&top)) {
        array->push_back(std::move(v));
      } else {
        // Repeated keys are both kept at this level.
        std::get<JsonObject>(top).emplace_back(std::move(build_keys_.back()), std::move(v));
      }
      return true;
    }
    if (depth_ == 0) return fail(detail::invalid_type(v, "a sequence"));
    // Reached by scalars standing directly in the report's array, as in [5].
    if (depth_ == 1) return fail(detail::invalid_type(v, "internally tagged enum RtcStats"));
    return element_value(std::move(v));
  }

  bool element_value(JsonValue v) {
    if (element_is_array_) {
      // The first item of an array element is its tag; later ones are only counted.
      if (!tag_) return take_tag(v);
      ++extra_items_;
      return true;
    }
    // A "type" nested deeper goes into build_ and does not reach this test.
    if (element_key_ == "type") return take_tag(v);
    members_.push_back(Slot{std::move(element_key_), std::move(v), true});
    return true;
  }

  bool take_tag(const JsonValue& v) {
    if (tag_) return fail(make_error(StatsReadErrorKind::DuplicateField, "duplicate field `type`"));
    const auto* text = std::get_if<std::string>(&v.v);
    if (!text) return fail(detail::invalid_type(v, "a statistics type name"));
    for (std::size_t i = 0; i < stats_type_texts.size(); ++i) {
      if (stats_type_texts[i] == *text) {
        // This position also serves as the RtcStats index.
        tag_ = i;
        return true;
      }
    }
    return fail(detail::unknown_variant(*text, stats_type_texts));
  }

  // Clears the element's state on success and failure alike; leftovers would mix into the next
  // element.
  bool finish_element() {
    const bool ok = finish_element_inner();
    tag_.reset();
    members_.clear();
    extra_items_ = 0;
    return ok;
  }

  bool finish_element_inner() {
    // An empty object or array ends up here.
    if (!tag_) return fail(make_error(StatsReadErrorKind::MissingField, "missing field `type`"));
    if (element_is_array_) {
      if (*tag_ != kTrackIndex) {
        return fail(make_error(StatsReadErrorKind::InvalidType,
                               "invalid type: sequence, expected struct " + std::string(kStructNames[*tag_])));
      }
      if (extra_items_ != 0) {
        // The tag counts too: ["track", 1, 2] has two extra items and reports length 3.
        return fail(make_error(StatsReadErrorKind::InvalidLength,
                               "invalid length " + std::to_string(extra_items_ + 1) + ", expected the tag alone"));
      }
      records_.emplace_back(Track{});
      return true;
    }
    // The members, id and timestamp included, are dropped unread.
    if (*tag_ == kTrackIndex) {
      records_.emplace_back(Track{});
      return true;
    }
    auto record = detail::read_record(*tag_, members_);
    // Fields are read only once the element closes, so the position given is the element's end,
    // not the faulty member.
    if (!record) return fail(std::move(record.error()));
    records_.push_back(std::move(*record));
    return true;
  }

  std::string_view text_;
  // Written through the iterator's mark, so the reader must not move while parsing.
  const char* read_to_;
  int depth_ = 0;
  bool done_ = false;
  std::optional<StatsReadError> error_;
  std::vector<RtcStats> records_;

  // The element being read.
  bool element_is_array_ = false;
  std::optional<std::size_t> tag_;
  std::string element_key_;
  std::vector<Slot> members_;
  std::size_t extra_items_ = 0;

  // Member values under construction below the element, innermost last.
  std::vector<JsonValue> build_;
  // The pending key of each container in build_, at the same position.
  std::vector<std::string> build_keys_;
};

}  // namespace

// The records own their strings, so the text may go away after the call.
std::expected<std::vector<RtcStats>, StatsReadError> read_stats_report(std::string_view text) {
  ReportReader reader(text);
  return reader.run();
}

}  // namespace vokari::stats
