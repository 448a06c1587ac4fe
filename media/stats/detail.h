// Internals of the statistics reader shared by its source files.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "media/stats/stats.h"

namespace vokari::stats::detail {

struct JsonValue;
// One member of an object. Its own type, not a std::pair: a pair of a type that is still
// incomplete may not be named inside that type's own definition (clang refuses it).
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;  // written order, repeated names kept

// A generic JSON value. Numbers keep the class the text gave them: a non-negative integer
// that fits 64 bits is unsigned, a negative one that fits is signed, anything else is a
// double.
struct JsonValue {
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject> v;
};

struct JsonMember {
  std::string first;
  JsonValue second;
};

// An error without position; the report reader adds where reading stopped.
using ReadResult = std::expected<void, StatsReadError>;

StatsReadError make_error(StatsReadErrorKind kind, std::string message);

// "integer `5`", "string \"x\"", "map", ... : what a value is, for error texts.
std::string describe(const JsonValue& value);
StatsReadError invalid_type(const JsonValue& found, std::string_view expected);
StatsReadError unknown_variant(std::string_view text, std::span<const std::string_view> texts);

// Readers of the value kinds. Each takes the value (moving out of it where useful).
ReadResult read_kind(JsonValue& v, std::string& out);
ReadResult read_kind(JsonValue& v, std::optional<std::string>& out);
ReadResult read_kind(JsonValue& v, std::uint32_t& out);
ReadResult read_kind(JsonValue& v, std::int32_t& out);
ReadResult read_kind(JsonValue& v, std::uint64_t& out);
ReadResult read_kind(JsonValue& v, std::int64_t& out);
ReadResult read_kind(JsonValue& v, double& out);
ReadResult read_kind(JsonValue& v, bool& out);
ReadResult read_kind(JsonValue& v, std::map<std::string, double>& out);

// The enumeration rule: a text, or an object whose one member names the value and holds
// null or an empty object. Gives the index.
std::expected<std::size_t, StatsReadError> read_enum_index(const JsonValue& v, std::span<const std::string_view> texts);

template <StatsEnum E>
ReadResult read_kind(JsonValue& v, E& out) {
  auto index = read_enum_index(v, EnumTexts<E>::texts);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <StatsEnum E>
ReadResult read_kind(JsonValue& v, std::optional<E>& out) {
  if (std::holds_alternative<std::monostate>(v.v)) {
    out.reset();
    return {};
  }
  E value{};
  auto r = read_kind(v, value);
  if (!r) return r;
  out = value;
  return {};
}

// One member of an element, held until a record's group takes it.
struct Slot {
  std::string key;
  JsonValue value;
  bool full = true;
};

// Reads the record of "type" index 0..14 from the held members of one element.
std::expected<RtcStats, StatsReadError> read_record(std::size_t type_index, std::vector<Slot>& slots);

}  // namespace vokari::stats::detail
