// Reading the value kinds and the enumerations of statistics fields.
#include <charconv>
#include <cmath>
#include <limits>

#include "media/stats/detail.h"

namespace vokari::stats {

std::string StatsReadError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace vokari::stats

namespace vokari::stats::detail {
namespace {

// Gives the text of a floating-point number for error messages. std::to_chars writes the shortest
// text that reads back as the same value, so 3.0 comes out as "3".
std::string format_double(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc{} ? end : buf);
  // Restores the fraction, so that 3.0 shows as "3.0" and is not taken for an integer. Text with a
  // point or an exponent, such as "1e+30", stays as it is, and so do infinities and NaN.
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Takes either integer form of the value and stores it only when T can hold it, so a failure
// leaves out unchanged. A number out of range is InvalidValue; any other kind, a double such as
// 3.0 included, is InvalidType.
template <class T>
ReadResult read_integer(JsonValue& v, T& out, std::string_view kind_name) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    // The maximum of T is never negative, so widening it to unsigned is exact and the comparison
    // mixes no signs. For i32, 2147483647 passes and 2147483648 is refused.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(
          make_error(StatsReadErrorKind::InvalidValue,
                     "invalid value: integer `" + std::to_string(*u) + "`, expected " + std::string(kind_name)));
    }
    out = static_cast<T>(*u);
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
    // Only negative integers are held as signed.
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, because -1 would turn into 18446744073709551615, which
      // u64 would accept.
      if (*i >= 0) {
        std::uint64_t u = static_cast<std::uint64_t>(*i);
        if (u <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(u);
          return {};
        }
      }
    } else {
      // Both limits fit in a signed 64-bit integer, so nothing is lost in widening them: i32 takes
      // -2147483648 and refuses -2147483649.
      if (*i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          *i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(*i);
        return {};
      }
    }
    return std::unexpected(
        make_error(StatsReadErrorKind::InvalidValue,
                   "invalid value: integer `" + std::to_string(*i) + "`, expected " + std::string(kind_name)));
  }
  return std::unexpected(invalid_type(v, kind_name));
}

}  // namespace

// Sets only the kind and the text; line and column keep the values a new StatsReadError has.
StatsReadError make_error(StatsReadErrorKind kind, std::string message) {
  StatsReadError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string describe(const JsonValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(double d) const { return "floating point `" + format_double(d) + "`"; }
    std::string operator()(const std::string& s) const {
      // Enough of the text to recognise it; the text itself is outside input.
      constexpr std::size_t kShown = 64;
      // The cut is by bytes: 64 are shown whole, while 65 give the first 64 and "...".
      std::string shown = s.size() > kShown ? s.substr(0, kShown) + "..." : s;
      return "string \"" + shown + "\"";
    }
    std::string operator()(const JsonArray&) const { return "sequence"; }
    std::string operator()(const JsonObject&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.v);
}

StatsReadError invalid_type(const JsonValue& found, std::string_view expected) {
  return make_error(StatsReadErrorKind::InvalidType,
                    "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

StatsReadError unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) message += ", ";
    message += "`" + std::string(texts[i]) + "`";
  }
  return make_error(StatsReadErrorKind::UnknownVariant, std::move(message));
}

// Moves the text out of v, so v must not be read again for it; on a type error both v and out are
// unchanged.
ReadResult read_kind(JsonValue& v, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v.v)) {
    out = std::move(*s);
    return {};
  }
  return std::unexpected(invalid_type(v, "a string"));
}

ReadResult read_kind(JsonValue& v, std::optional<std::string>& out) {
  if (std::holds_alternative<std::monostate>(v.v)) {
    out.reset();
    return {};
  }
  if (auto* s = std::get_if<std::string>(&v.v)) {
    out = std::move(*s);
    return {};
  }
  return std::unexpected(invalid_type(v, "a string or null"));
}

ReadResult read_kind(JsonValue& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
ReadResult read_kind(JsonValue& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
ReadResult read_kind(JsonValue& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
ReadResult read_kind(JsonValue& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

// Integers are accepted too, since JSON may write 5.0 as 5. Beyond 2^53 the cast can round:
// 9007199254740993 becomes 9007199254740992.
ReadResult read_kind(JsonValue& v, double& out) {
  if (const auto* d = std::get_if<double>(&v.v)) {
    out = *d;
  } else if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    out = static_cast<double>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
    out = static_cast<double>(*i);
  } else {
    return std::unexpected(invalid_type(v, "f64"));
  }
  return {};
}

ReadResult read_kind(JsonValue& v, bool& out) {
  if (const auto* b = std::get_if<bool>(&v.v)) {
    out = *b;
    return {};
  }
  return std::unexpected(invalid_type(v, "a boolean"));
}

ReadResult read_kind(JsonValue& v, std::map<std::string, double>& out) {
  auto* object = std::get_if<JsonObject>(&v.v);
  if (!object) return std::unexpected(invalid_type(v, "a map"));
  // Filled aside and moved to out only after the last entry was read, so an error halfway leaves
  // out as it was. The names moved so far are gone from v by then.
  std::map<std::string, double> map;
  for (auto& [name, value] : *object) {
    double d = 0.0;
    auto r = read_kind(value, d);
    if (!r) return r;
    map.insert_or_assign(std::move(name), d);  // a repeated name keeps the later value
  }
  out = std::move(map);
  return {};
}

// Returns the position of the matching text in texts. The name may stand alone or be the only key
// of a map whose value is null or empty: with the texts a and b, "b", {"b": null} and {"b": {}}
// all give 1.
std::expected<std::size_t, StatsReadError> read_enum_index(const JsonValue& v,
                                                           std::span<const std::string_view> texts) {
  auto find = [&](std::string_view text) -> std::expected<std::size_t, StatsReadError> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, texts));
  };
  if (const auto* s = std::get_if<std::string>(&v.v)) return find(*s);
  if (const auto* object = std::get_if<JsonObject>(&v.v)) {
    // Must come before front(), which needs a non-empty object; an empty map is refused here just
    // like one with two keys.
    if (object->size() != 1) {
      return std::unexpected(
          make_error(StatsReadErrorKind::InvalidValue, "invalid value: map, expected map with a single key"));
    }
    const auto& [name, value] = object->front();
    auto index = find(name);
    // An unknown name is reported before its value is looked at, so {"x": 3} fails as an unknown
    // variant and {"b": 3} as an invalid type.
    if (!index) return index;
    const bool unit = std::holds_alternative<std::monostate>(value.v);
    const auto* inner = std::get_if<JsonObject>(&value.v);
    if (!unit && !(inner && inner->empty())) {
      return std::unexpected(invalid_type(value, "unit variant"));
    }
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace vokari::stats::detail
