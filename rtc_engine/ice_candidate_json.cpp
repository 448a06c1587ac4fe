/*
 * Converts an ICE candidate record to compact JSON text and back. Writing joins the three members
 * by hand in a fixed order and leaves only string escaping to the JSON library. Reading runs the
 * library's event parser over the text: the events track the nesting depth and either fill a
 * field, are skipped, or record an error and stop the parse by returning false. Completeness is
 * checked after the parse, so a partly filled record is not handed out.
 */
#include "rtc_engine/ice_candidate_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>

namespace vokari::rtc_engine {

namespace {

using json = nlohmann::json;

// A JSON string with the standard escapes; invalid UTF-8 becomes U+FFFD instead of
// making the writer fail.
void append_string(std::string& out, std::string_view s) {
  // dump adds the surrounding quotes itself; -1 keeps the output on one line and false leaves
  // non-ASCII characters unescaped.
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An index here is also the field number and the position in the array form: 0 and 2 are strings,
// 1 is the integer. Reordering the keys means changing the index tests in string() and number()
// too.
constexpr std::array<std::string_view, 3> kKeys{"sdpMid", "sdpMLineIndex", "candidate"};

// Reads the record through the reader's event interface, so that repeated keys and the
// kind of each number are seen (a document model would sort keys, keep the last of a
// repeated key and turn 1.0 into a number like any other).
class Reader final : public json::json_sax_t {
 public:
  IceCandidateJson record;
  // Holds the first failure only; empty means none so far, which is what finish() tests.
  std::string error;

  // The recorded error goes first, because a stopped parse leaves the counts incomplete. Array
  // values are counted even past the third, so ["0",0,"c",null] is refused with a count of 4.
  std::expected<IceCandidateJson, std::string> finish() {
    if (!error.empty()) return std::unexpected(error);
    if (top_ == Top::Array) {
      if (count_ != 3) return std::unexpected("expected an array of 3 values, got " + std::to_string(count_));
    } else {
      for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (!seen_[i]) return std::unexpected("missing key \"" + std::string(kKeys[i]) + "\"");
    }
    return record;
  }

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("a boolean"); }
  bool number_integer(number_integer_t v) override { return number(in_range(v), std::to_string(v)); }
  // The library reports non-negative integers here, so the upper bound is tested before the cast:
  // 2147483647 is kept, 2147483648 becomes an empty value that number() refuses.
  bool number_unsigned(number_unsigned_t v) override {
    return number(v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int32_t>::max())
                      ? std::optional<std::int32_t>(static_cast<std::int32_t>(v))
                      : std::nullopt,
                  std::to_string(v));
  }
  // Anything written with a fraction or exponent lands here, so an index of 1.0 is refused; the
  // original text is kept for the message.
  bool number_float(number_float_t, const string_t& s) override { return number(std::nullopt, s); }
  bool string(string_t& s) override {
    if (depth_ == 0) return fail("expected an object or an array, got a string");
    if (depth_ > 1) return true;
    auto f = field();
    if (!f) return true;
    if (*f == 1) return fail("\"sdpMLineIndex\" must be an integer, got a string");
    (*f == 0 ? record.sdp_mid : record.candidate) = std::move(s);
    return true;
  }
  bool binary(binary_t&) override { return value("binary data"); }
  bool start_object(std::size_t) override { return open(Top::Object, "an object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Top::Array, "an array"); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // Cleared before the search so that an unknown key selects no field and its value is skipped,
    // instead of landing in the previous key's field.
    current_.reset();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k != kKeys[i]) continue;
      if (seen_[i]) return fail("repeated key \"" + k + "\"");
      seen_[i] = true;
      current_ = i;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class Top { None, Object, Array };

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Which field the value now at depth 1 fills, if any (and counts array values).
  std::optional<std::size_t> field() {
    if (top_ == Top::Object) return current_;
    // In the array form each call advances the count, so field() must be called exactly once for
    // each value at depth 1.
    const std::size_t i = count_++;
    if (i < kKeys.size()) return i;
    return std::nullopt;
  }

  bool value(std::string_view kind) {
    if (depth_ == 0) return fail("expected an object or an array, got " + std::string(kind));
    if (depth_ > 1) return true;
    auto f = field();
    if (!f) return true;
    return fail("\"" + std::string(kKeys[*f]) + "\" has the wrong type: " + std::string(kind));
  }

  static std::optional<std::int32_t> in_range(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(v);
  }

  // A number; `v` is empty when it is not an integer in the signed 32-bit range, and
  // `written` is how it looked.
  bool number(std::optional<std::int32_t> v, std::string_view written) {
    if (depth_ == 0) return fail("expected an object or an array, got a number");
    if (depth_ > 1) return true;
    auto f = field();
    if (!f) return true;
    if (*f != 1) return fail("\"" + std::string(kKeys[*f]) + "\" must be a string, got a number");
    if (!v) return fail("\"sdpMLineIndex\" must be an integer in the signed 32-bit range, got " + std::string(written));
    record.sdp_mline_index = *v;
    return true;
  }

  bool open(Top kind, std::string_view what) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      // A nested container is accepted only where no field is expected. Its contents then sit at
      // depth 2 or more and are ignored: in {"x":{"candidate":1}} the inner key does not count as
      // seen.
      if (auto f = field()) return fail("\"" + std::string(kKeys[*f]) + "\" has the wrong type: " + std::string(what));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && top_ == Top::Object) current_.reset();
    return true;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  std::size_t count_ = 0;
  std::array<bool, 3> seen_{};
  std::optional<std::size_t> current_;
};

}  // namespace

std::string write_ice_candidate_json(const IceCandidateJson& c) {
  std::string out = "{\"sdpMid\":";
  append_string(out, c.sdp_mid);
  out += ",\"sdpMLineIndex\":";
  out += std::to_string(c.sdp_mline_index);
  out += ",\"candidate\":";
  append_string(out, c.candidate);
  out += '}';
  return out;
}

std::expected<IceCandidateJson, std::string> read_ice_candidate_json(std::string_view text) {
  Reader reader;
  const bool ok = json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true);
  // finish() recognises a failure only by a non-empty error, so a parse that stopped without a
  // text is given one here.
  if (!ok && reader.error.empty()) reader.error = "malformed JSON";
  return reader.finish();
}

}  // namespace vokari::rtc_engine
