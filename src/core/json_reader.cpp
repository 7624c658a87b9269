/*
 * Parses JSON text in a single forward pass, checks it against a description of the expected value
 * while reading, and returns the built value or an error text ending in a line and column. The
 * entry points at the end each make a Parser for one text. Typed values go through
 * read_field_value, which calls itself for array and map elements and read_record_value for
 * records; parse_any takes over wherever the description leaves the value open. These readers
 * share a cursor and a depth counter, and each starts at a value and stops just after it. A
 * problem is thrown as Error from any depth and turned into an unexpected result at the entry
 * point.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::json {

FieldSpec str(std::string_view n, bool r) { return {.name = n, .kind = Kind::String, .required = r}; }
FieldSpec boolean(std::string_view n, bool r) { return {.name = n, .kind = Kind::Bool, .required = r}; }
FieldSpec integer(std::string_view n, IntType t, bool r) {
  return {.name = n, .kind = Kind::Int, .required = r, .int_type = t};
}
FieldSpec floating(std::string_view n, bool r) { return {.name = n, .kind = Kind::Float, .required = r}; }
FieldSpec any(std::string_view n, bool r) { return {.name = n, .kind = Kind::Any, .required = r}; }
// Keeps the address of `s`, not a copy, so the record description must outlive the returned
// FieldSpec. A temporary would bind here and leave a dangling pointer.
FieldSpec record(std::string_view n, const RecordSpec& s, bool r) {
  return {.name = n, .kind = Kind::Record, .required = r, .record = &s};
}
// The element description is also held by address and must live as long as the result, so nested
// arrays need named, lasting element specs.
FieldSpec array(std::string_view n, const FieldSpec& e, bool r) {
  return {.name = n, .kind = Kind::Array, .required = r, .element = &e};
}
FieldSpec map(std::string_view n, const FieldSpec& e, bool r) {
  return {.name = n, .kind = Kind::Map, .required = r, .element = &e};
}

// Whole values below 1e16 print in full with ".0", so 3 gives "3.0". Others get the fewest
// significant digits that read back as the same double: 0.1 stops at one digit, and 17 digits are
// enough for any finite double. NaN equals nothing, so it runs through all precisions and prints
// as the last one left it.
std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    // Below 1e16 there are at most 16 digits; with a sign, ".0" and the terminator that makes 20
    // bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f.0", d);
    return buf;
  }
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

namespace {

// enter() fails when the count reaches this number, so 127 nested arrays or objects are accepted
// and the 128th is refused. This bounds the recursion and with it the stack used by hostile or
// broken nesting.
constexpr int kMaxDepth = 128;

// Carries the finished message, position included. read_value and read_members catch this type
// alone; other exceptions, such as a failed allocation, pass through to their caller.
struct Error {
  std::string message;
};

const char* int_type_name(IntType t) {
  switch (t) {
    case IntType::I8: return "i8";
    case IntType::I16: return "i16";
    case IntType::I32: return "i32";
    case IntType::I64: return "i64";
    case IntType::U8: return "u8";
    case IntType::U16: return "u16";
    case IntType::U32: return "u32";
    case IntType::U64: return "u64";
  }
  return "integer";
}

// Signed and unsigned limits share one floating type so that the caller can compare a value of
// either sign with a single test.
void int_range(IntType t, long double& lo, long double& hi) {
  switch (t) {
    case IntType::I8: lo = -128; hi = 127; break;
    case IntType::I16: lo = -32768; hi = 32767; break;
    case IntType::I32: lo = std::numeric_limits<int32_t>::min(); hi = std::numeric_limits<int32_t>::max(); break;
    case IntType::I64: lo = std::numeric_limits<int64_t>::min(); hi = std::numeric_limits<int64_t>::max(); break;
    case IntType::U8: lo = 0; hi = 255; break;
    case IntType::U16: lo = 0; hi = 65535; break;
    case IntType::U32: lo = 0; hi = std::numeric_limits<uint32_t>::max(); break;
    case IntType::U64: lo = 0; hi = static_cast<long double>(std::numeric_limits<uint64_t>::max()); break;
  }
}

// Completes "expected ..." in type errors. A Record spec must have its `record` pointer set, since
// the name is read through it.
std::string expected_text(const FieldSpec& f) {
  switch (f.kind) {
    case Kind::String: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::Int: return int_type_name(f.int_type);
    case Kind::Float: return "f64";
    case Kind::Any: return "any valid JSON value";
    case Kind::Record: return "struct " + std::string(f.record->name);
    case Kind::Array: return "a sequence";
    case Kind::Map: return "a map";
  }
  return "a value";
}

// A parsed scalar number, kept exact where it is an integer literal.
struct Number {
  // True for a literal without fraction or exponent that fits uint64_t, or int64_t when negative.
  // "1.0", "1e3" and 18446744073709551616 leave it false and are held in `value` alone.
  bool is_integer = false;
  // The sign is kept apart from the magnitude: -5 is negative with magnitude 5, and -0 is negative
  // with magnitude 0.
  bool negative = false;
  uint64_t magnitude = 0;  // valid when is_integer
  // Set for integers too, so a floating field can take it whatever the literal looked like.
  double value = 0;
};

// One Parser serves one text and one read. The cursor moves forward only, and a throw leaves
// depth_ as it was, so a Parser that has failed must not be used again.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json read_top(const FieldSpec& spec) {
    skip_ws();
    Json v = read_field_value(spec, /*top=*/true);
    skip_ws();
    if (pos_ < s_.size()) fail_peek("trailing characters");
    return v;
  }

  // Keeps the members in text order and repeated keys as separate entries, whereas an object built
  // by parse_any holds the last value of a repeated key.
  std::vector<Member> read_members_top() {
    skip_ws();
    if (peek() == -1) fail("EOF while parsing a value");
    if (peek() != '{') fail_type(FieldSpec{.kind = Kind::Map, .required = true});
    std::vector<Member> members;
    read_object([&](std::string key) { members.push_back({std::move(key), parse_any()}); });
    skip_ws();
    if (pos_ < s_.size()) fail_peek("trailing characters");
    return members;
  }

  // Reports the position of the last byte consumed, while fail_peek reports the next, still unread
  // one. In "[1 2]" the cursor stands before the 2 with three bytes consumed, so fail_peek says
  // column 4. At the end of the text both give the same place.
  [[noreturn]] void fail(const std::string& msg) { throw Error{with_position(msg, pos_)}; }
  [[noreturn]] void fail_peek(const std::string& msg) {
    throw Error{with_position(msg, pos_ < s_.size() ? pos_ + 1 : pos_)};
  }

 private:
  // Lines are counted from the start of the text here, on failure, so successful parsing pays
  // nothing for them. Columns count bytes, not characters, and a newline just consumed gives
  // column 0 of the next line.
  std::string with_position(const std::string& msg, std::size_t at) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return msg + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // The cast to unsigned char keeps a 0xFF byte at 255; as a signed char it would look like the -1
  // that marks the end.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

  // Each container calls this once before reading its contents and leave() once on every normal
  // exit. A missed leave() would make siblings add up, and a long flat list would hit the limit.
  void enter() {
    if (++depth_ >= kMaxDepth) fail("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // The caller has already consumed the first letter. What follows the word is not looked at: in
  // "nullx" the word passes and the x is refused by whoever reads next.
  void expect_ident(std::string_view rest) {
    for (char c : rest) {
      if (pos_ >= s_.size()) fail("EOF while parsing a value");
      if (s_[pos_] != c) fail_peek("expected ident");
      ++pos_;
    }
  }

  // Returns the decoded text as UTF-8, with the cursor past the closing quote. Each turn of the
  // loop handles an escape, a run of plain ASCII or one multi-byte character.
  std::string parse_string() {
    // at the opening quote
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) fail("EOF while parsing a string");
        // Stepping past the escape letter first puts parse_hex4 on the first digit, and makes the
        // column of "invalid escape" that of the bad letter.
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t cp = parse_hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                if (pos_ >= s_.size()) fail("EOF while parsing a string");
                fail("unexpected end of hex escape");
              }
              pos_ += 2;
              char32_t lo = parse_hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("lone leading surrogate in hex escape");
            }
            utf8::append(out, cp);
            break;
          }
          default:
            fail("invalid escape");
        }
        continue;
      }
      // JSON requires these bytes to be escaped, so a raw newline or tab inside a string is
      // refused.
      if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        // Plain text runs are copied whole rather than a byte at a time.
        std::size_t end = pos_ + 1;
        // The run ends at a quote, backslash, control byte or non-ASCII byte, which the outer loop
        // then handles. The first byte is already known to be plain, so each run advances the
        // cursor.
        while (end < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      // Decoding serves to check the sequence and find its length; the original bytes are copied
      // unchanged.
      std::size_t len = 0;
      if (!utf8::decode(s_, pos_, len)) fail_peek("invalid unicode code point");
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // Takes exactly four digits of either case and returns 0 to 0xFFFF. The result may be half of a
  // surrogate pair, which the caller has to resolve.
  char32_t parse_hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else fail("invalid escape");
    }
    return v;
  }

  // Expects the cursor at '-' or a digit. The literal is first checked by hand against the JSON
  // grammar, because strtod alone would also accept forms such as "1." or hexadecimal, and then
  // converted.
  Number parse_number() {
    const std::size_t start = pos_;
    Number n;
    if (peek() == '-') {
      n.negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A lone 0 may start "0.5" or "0e1", but "012" fails at its second digit.
      if (peek() >= '0' && peek() <= '9') fail_peek("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail_peek("invalid number");
    }
    // An exponent sets this as well, so 1e2 counts as floating even though its value is whole.
    bool fraction = false;
    if (peek() == '.') {
      fraction = true;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (pos_ >= s_.size()) fail("EOF while parsing a value");
        fail_peek("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      fraction = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (pos_ >= s_.size()) fail("EOF while parsing a value");
        fail_peek("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    if (!fraction) {
      std::string_view digits = n.negative ? lit.substr(1) : lit;
      uint64_t m = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m);
      // A negative magnitude may reach 2^63, one more than the largest int64_t, so
      // -9223372036854775808 stays exact. One step further, or an unsigned value past 2^64 - 1,
      // falls through to the double below.
      const bool fits = ec == std::errc() &&
                        (!n.negative || m <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1);
      if (fits) {
        n.is_integer = true;
        n.magnitude = m;
        n.value = n.negative ? -static_cast<double>(m) : static_cast<double>(m);
        return n;
      }
    }
    // strtod needs a terminated string, which a view into the middle of the text is not. A literal
    // like 1e400 becomes infinite and is refused; 1e-400 underflows to a finite value and passes.
    n.value = std::strtod(std::string(lit).c_str(), nullptr);
    if (!std::isfinite(n.value)) fail("number out of range");
    return n;
  }

  static Json number_json(const Number& n) {
    if (!n.is_integer) return Json(n.value);
    if (!n.negative) return Json(n.magnitude);
    // 2^63 has no positive int64_t counterpart, so negating it after the cast would overflow; the
    // minimum is returned directly.
    if (n.magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return Json(std::numeric_limits<int64_t>::min());
    return Json(-static_cast<int64_t>(n.magnitude));
  }

  // The minus is left out for zero, so -0 is reported as "integer `0`". Floating values go through
  // float_text and keep a visible ".0".
  static std::string number_unexpected(const Number& n) {
    if (!n.is_integer) return "floating point `" + float_text(n.value) + "`";
    return std::string("integer `") + (n.negative && n.magnitude ? "-" : "") + std::to_string(n.magnitude) + "`";
  }

  // At an opening brace: reads the members up to the closing brace; `value` reads the value
  // of each key.
  template <class F>
  void read_object(F&& value) {
    enter();
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      leave();
      return;
    }
    while (true) {
      skip_ws();
      if (peek() == -1) fail("EOF while parsing an object");
      if (peek() != '"') fail_peek("key must be a string");
      std::string key = parse_string();
      parse_colon();
      // The callback must consume exactly one value; next_member then expects a comma or the
      // closing brace.
      value(std::move(key));
      if (!next_member()) break;
    }
    leave();
  }

  // Parses any value (building it), with depth checks.
  Json parse_any() {
    skip_ws();
    int c = peek();
    switch (c) {
      // fail is [[noreturn]], so this case cannot run on into the next one.
      case -1: fail("EOF while parsing a value");
      case 'n': ++pos_; expect_ident("ull"); return Json(nullptr);
      case 't': ++pos_; expect_ident("rue"); return Json(true);
      case 'f': ++pos_; expect_ident("alse"); return Json(false);
      case '"': return Json(parse_string());
      case '[': {
        enter();
        ++pos_;
        Json arr = Json::array();
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          leave();
          return arr;
        }
        while (true) {
          arr.push_back(parse_any());
          skip_ws();
          if (peek() == ',') {
            ++pos_;
            skip_ws();
            // Checked right after the comma, since the next turn would otherwise report the
            // bracket of "[1,]" as a missing value.
            if (peek() == ']') fail_peek("trailing comma");
            continue;
          }
          if (peek() == ']') {
            ++pos_;
            leave();
            return arr;
          }
          if (peek() == -1) fail("EOF while parsing a list");
          fail_peek("expected `,` or `]`");
        }
      }
      case '{': {
        Json obj = Json::object();
        // Assignment through the key means a repeated key overwrites the earlier value.
        read_object([&](std::string key) { obj[key] = parse_any(); });
        return obj;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number_json(parse_number());
        fail_peek("expected value");
    }
  }

  void parse_colon() {
    skip_ws();
    if (peek() == ':') {
      ++pos_;
      return;
    }
    if (peek() == -1) fail("EOF while parsing an object");
    fail_peek("expected `:`");
  }

  // After a member value: true when another member follows, false at the closing brace.
  bool next_member() {
    skip_ws();
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (peek() == '}') fail_peek("trailing comma");
      return true;
    }
    if (peek() == '}') {
      ++pos_;
      return false;
    }
    if (peek() == -1) fail("EOF while parsing an object");
    fail_peek("expected `,` or `}`");
  }

  // Consumes a value of the wrong type and reports it.
  [[noreturn]] void fail_type(const FieldSpec& spec) {
    // Scalars are parsed before being reported, so the message can quote them: `true` for a string
    // field gives "invalid type: boolean `true`, expected a string". If the scalar is itself
    // malformed, its syntax error is thrown instead. Arrays and objects are named by kind without
    // being read.
    skip_ws();
    std::string unexpected;
    switch (peek()) {
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default: {
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          unexpected = number_unexpected(parse_number());
          break;
        }
        Json v = parse_any();
        if (v.is_null()) unexpected = "null";
        else if (v.is_boolean()) unexpected = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        else if (v.is_string()) unexpected = "string " + text::debug_quoted(v.get<std::string>());
        break;
      }
    }
    fail("invalid type: " + unexpected + ", expected " + expected_text(spec));
  }

  // Reads one value as `spec` describes it. A null Json returned for an optional field means
  // absent; records leave such a field out, while arrays and maps store the null.
  Json read_field_value(const FieldSpec& spec, bool top = false) {
    skip_ws();
    const int c = peek();
    if (c == -1) fail("EOF while parsing a value");
    // The early return for an absent null also skips spec.convert. A null that gets past this
    // block belongs to an Any spec and is read below as an ordinary value.
    if (c == 'n' && !(top && spec.kind == Kind::Any)) {
      // null: absent for optional fields, a type error for required ones.
      if (!spec.required && !top && spec.null_is_absent) {
        ++pos_;
        expect_ident("ull");
        return Json(nullptr);
      }
      if (spec.kind != Kind::Any) {
        fail_type(spec);
      }
    }
    Json v;
    switch (spec.kind) {
      case Kind::Any:
        v = parse_any();
        break;
      case Kind::String:
        if (c != '"') {
          if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = parse_number();
            fail("invalid type: " + number_unexpected(n) + ", expected a string");
          }
          fail_type(spec);
        }
        v = parse_string();
        break;
      case Kind::Bool:
        if (c == 't') { ++pos_; expect_ident("rue"); v = true; }
        else if (c == 'f') { ++pos_; expect_ident("alse"); v = false; }
        else if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = parse_number();
          fail("invalid type: " + number_unexpected(n) + ", expected a boolean");
        } else fail_type(spec);
        break;
      case Kind::Int: {
        if (!(c == '-' || (c >= '0' && c <= '9'))) fail_type(spec);
        Number n = parse_number();
        // An integer field refuses 2.0 and 2e0 because of how they are written. Whole literals too
        // big for 64 bits end here too, and are reported as floating point.
        if (!n.is_integer) fail("invalid type: " + number_unexpected(n) + ", expected " + expected_text(spec));
        long double lo = 0, hi = 0;
        int_range(spec.int_type, lo, hi);
        long double val = n.negative ? -static_cast<long double>(n.magnitude) : static_cast<long double>(n.magnitude);
        // 300 for a u8 field exceeds 255 and gives "invalid value: integer `300`, expected u8"; -1
        // falls below its lower limit of 0.
        if (val < lo || val > hi)
          fail("invalid value: " + number_unexpected(n) + ", expected " + expected_text(spec));
        v = number_json(n);
        break;
      }
      case Kind::Float: {
        if (!(c == '-' || (c >= '0' && c <= '9'))) fail_type(spec);
        // Integer literals are accepted and stored as a double, so 3 is kept as 3.0.
        v = Json(parse_number().value);
        break;
      }
      case Kind::Record:
        v = read_record_value(*spec.record);
        break;
      case Kind::Array: {
        if (c != '[') {
          if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = parse_number();
            fail("invalid type: " + number_unexpected(n) + ", expected a sequence");
          }
          fail_type(spec);
        }
        enter();
        ++pos_;
        v = Json::array();
        skip_ws();
        if (peek() == ']') {
          ++pos_;
        } else {
          while (true) {
            v.push_back(read_field_value(*spec.element));
            skip_ws();
            if (peek() == ',') {
              ++pos_;
              skip_ws();
              if (peek() == ']') fail_peek("trailing comma");
              continue;
            }
            if (peek() == ']') {
              ++pos_;
              break;
            }
            if (peek() == -1) fail("EOF while parsing a list");
            fail_peek("expected `,` or `]`");
          }
        }
        leave();
        break;
      }
      case Kind::Map: {
        if (c != '{') {
          if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = parse_number();
            fail("invalid type: " + number_unexpected(n) + ", expected a map");
          }
          fail_type(spec);
        }
        v = Json::object();
        read_object([&](std::string key) { v[key] = read_field_value(*spec.element); });
        break;
      }
    }
    // Runs after the type and range checks and on the finished value, so nested values are
    // converted before the ones that hold them. An error text from it gets the position just past
    // the value.
    if (spec.convert) {
      auto converted = spec.convert(std::move(v));
      if (!converted) fail(converted.error());
      v = std::move(*converted);
    }
    return v;
  }

  // Accepts an object with fields in any order or, where the record allows it, an array holding
  // the fields in declared order.
  Json read_record_value(const RecordSpec& rec) {
    skip_ws();
    const int c = peek();
    const FieldSpec self{.kind = Kind::Record, .required = true, .record = &rec};
    if (c == '{') {
      enter();
      ++pos_;
      Json out = Json::object();
      // Indexed like rec.fields. `out` cannot stand in for it, because a null field is seen but
      // not stored; duplicate and missing checks would then go wrong.
      std::vector<bool> seen(rec.fields.size(), false);
      skip_ws();
      if (peek() == '}') {
        ++pos_;
      } else {
        while (true) {
          skip_ws();
          if (peek() == -1) fail("EOF while parsing an object");
          if (peek() != '"') fail_peek("key must be a string");
          std::string key = parse_string();
          std::size_t idx = rec.fields.size();
          for (std::size_t i = 0; i < rec.fields.size(); ++i) {
            if (rec.fields[i].name == key) {
              idx = i;
              break;
            }
          }
          if (idx < rec.fields.size()) {
            if (seen[idx]) fail("duplicate field `" + key + "`");
            seen[idx] = true;
            parse_colon();
            Json v = read_field_value(rec.fields[idx]);
            // A required field of kind Any given as null counts as present yet has no entry in the
            // result, so readers of the result must allow for that.
            if (!v.is_null()) out[key] = std::move(v);
          } else {
            parse_colon();
            // The value of an unknown key is parsed and dropped, so it must still be valid JSON
            // within the depth limit.
            parse_any();
          }
          if (!next_member()) break;
        }
      }
      // Missing fields can be known only after the closing brace. The first one in declared order
      // is reported.
      for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        if (rec.fields[i].required && !seen[i]) fail("missing field `" + std::string(rec.fields[i].name) + "`");
      }
      leave();
      return out;
    }
    if (c == '[' && rec.allow_array_form) {
      enter();
      ++pos_;
      Json out = Json::object();
      const std::size_t want = rec.fields.size();
      const std::string expect = "struct " + std::string(rec.name) + " with " + std::to_string(want) +
                                 (want == 1 ? " element" : " elements");
      std::size_t i = 0;
      skip_ws();
      // Every field needs its place, optional ones included, which may hold null. With two fields,
      // "[1]" meets the bracket at i = 1 and fails with "invalid length 1"; a third element is
      // refused after the loop as trailing characters.
      while (i < want) {
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          fail("invalid length " + std::to_string(i) + ", expected " + expect);
        }
        // The comma is read before each element but the first, so that a list ending early is
        // reported by its length above.
        if (i > 0) {
          if (peek() == ',') ++pos_;
          else if (peek() == -1) fail("EOF while parsing a list");
          else fail_peek("expected `,` or `]`");
          skip_ws();
          if (peek() == ']') fail_peek("trailing comma");
        }
        Json v = read_field_value(rec.fields[i]);
        if (!v.is_null()) out[std::string(rec.fields[i].name)] = std::move(v);
        ++i;
        skip_ws();
      }
      skip_ws();
      if (peek() == ']') {
        ++pos_;
      } else if (peek() == -1) {
        fail("EOF while parsing a list");
      } else {
        fail_peek("trailing characters");
      }
      leave();
      return out;
    }
    fail_type(self);
  }

  // A view into the caller's text, which must stay alive while the Parser is in use.
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Works on a copy of the spec marked required, as a top-level value has no enclosing record to be
// absent from. The copy shares the nested record and element specs, which must be alive during the
// call.
std::expected<Json, std::string> read_value(std::string_view text, const FieldSpec& spec) {
  try {
    Parser p(text);
    FieldSpec top = spec;
    top.required = true;
    return p.read_top(top);
  } catch (const Error& e) {
    return std::unexpected(e.message);
  }
}

std::expected<Json, std::string> read_record(std::string_view text, const RecordSpec& spec) {
  return read_value(text, FieldSpec{.kind = Kind::Record, .required = true, .record = &spec});
}

// With kind Any at the top, the text `null` is a valid result and not an error.
std::expected<Json, std::string> parse(std::string_view text) {
  return read_value(text, FieldSpec{.kind = Kind::Any, .required = true});
}

std::expected<std::vector<Member>, std::string> read_members(std::string_view text) {
  try {
    Parser p(text);
    return p.read_members_top();
  } catch (const Error& e) {
    return std::unexpected(e.message);
  }
}

}  // namespace nimbet::json
