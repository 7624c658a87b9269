// Strict, schema-driven JSON reader for request bodies, records and configuration files.
//
// Rules: keys compared exactly; unknown keys skipped (after a syntax check); a known key
// twice is "duplicate field `k`"; required keys are checked in declaration order
// ("missing field `k`"); null is absent for optional fields (unless the field says
// otherwise); integers must be integer
// literals within their type's range; only JSON white space may follow the value;
// 128 nested levels give "recursion limit exceeded". Every error ends with
// " at line L column C". A record may also be given as an array of its values in
// declaration order.
//
// The result is a nlohmann::json holding only the fields that are present (nested records
// likewise), integers stored as signed or unsigned 64-bit values.
#pragma once
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbet::json {

using Json = nlohmann::json;

enum class Kind { String, Bool, Int, Float, Any, Record, Array, Map };
enum class IntType { I8, I16, I32, I64, U8, U16, U32, U64 };

struct RecordSpec;

struct FieldSpec {
  std::string_view name;  // the key; unused for array and map elements
  Kind kind = Kind::Any;
  bool required = false;
  IntType int_type = IntType::I64;
  const RecordSpec* record = nullptr;   // Kind::Record
  const FieldSpec* element = nullptr;   // Kind::Array, Kind::Map (elements may not be null unless optional)
  // Optional final check or conversion of a read value; an error text is reported with
  // the position appended ("unknown variant `x`, expected one of ...").
  std::function<std::expected<Json, std::string>(Json)> convert = {};
  // For an optional field: false refuses null ("invalid type: null, ...") while the key may
  // still be left out (a field with a default value).
  bool null_is_absent = true;
};

struct RecordSpec {
  std::string_view name;  // "RawHookEvent": appears as "struct RawHookEvent" in errors
  std::vector<FieldSpec> fields;
  bool allow_array_form = true;
};

// Field constructors, for compact schema tables.
FieldSpec str(std::string_view name, bool required = false);
FieldSpec boolean(std::string_view name, bool required = false);
FieldSpec integer(std::string_view name, IntType type, bool required = false);
FieldSpec floating(std::string_view name, bool required = false);
FieldSpec any(std::string_view name, bool required = false);
FieldSpec record(std::string_view name, const RecordSpec& spec, bool required = false);
FieldSpec array(std::string_view name, const FieldSpec& element, bool required = false);
FieldSpec map(std::string_view name, const FieldSpec& element, bool required = false);

// Reads one record from a whole text.
std::expected<Json, std::string> read_record(std::string_view text, const RecordSpec& spec);

// Reads one value of any field kind from a whole text (a top-level array of records, etc.).
std::expected<Json, std::string> read_value(std::string_view text, const FieldSpec& spec);

// A float as the mismatch texts show it: "12.0", "1.5", "1e300".
std::string float_text(double d);

// Reads any JSON value with the same syntax rules and error texts.
std::expected<Json, std::string> parse(std::string_view text);

// One member of an object as written, for readers that must see member order and repeated
// keys (which `parse` merges). The key is unescaped. A number is an integer (signed or
// unsigned 64-bit) only when it was an integer literal that fits; every other number
// (fraction, exponent, too large) is a float.
struct Member {
  std::string key;
  Json value;
};

// Reads a whole text whose value is an object and returns its members in order, repeated
// keys included, under the syntax, depth and trailing-byte rules of `parse`. Any other
// top-level value is "invalid type: ..., expected a map".
std::expected<std::vector<Member>, std::string> read_members(std::string_view text);

}  // namespace nimbet::json
