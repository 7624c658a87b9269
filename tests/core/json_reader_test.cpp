/*
 * Feeds JSON text to a reader that checks it against record descriptions, and compares the values
 * or the exact error wording. A description lists fields in order with their type and whether they
 * are required, and a record may arrive as an object or as an array read by position. Most error
 * cases go through read_err, which folds success and failure into one string so that tables can
 * hold both. The last tests cover free values and the member reader, which have no description to
 * follow.
 */
#include <gtest/gtest.h>

#include "core/json_reader.h"

namespace nj = nimbet::json;
using nj::IntType;

namespace {

const nj::RecordSpec& hook_event_spec() {
  // The order is part of the format, since array input is matched by position: event is the 4th
  // field and pid the 14th of 15. Adding or moving a field changes the array rows and the "15
  // elements" message below. The flag true marks a required field.
  static const nj::RecordSpec spec{
      "RawHookEvent",
      {nj::str("source", true), nj::str("hook_version"), nj::str("plugin_version"), nj::str("event", true),
       nj::str("session_id"), nj::str("tool_name"), nj::any("tool_input"), nj::str("last_assistant_message"),
       nj::str("last_user_message"), nj::str("turn_id"), nj::str("cwd"), nj::str("tool_use_id"),
       nj::str("transcript_path"), nj::integer("pid", IntType::U32), nj::str("nt_tmux_session")}};
  return spec;
}

// Success becomes "<ok>", a text that no error message here equals, so a case that is wrongly
// accepted fails its comparison and shows why.
std::string read_err(std::string_view body, const nj::RecordSpec& spec = hook_event_spec()) {
  auto r = nj::read_record(body, spec);
  return r ? std::string("<ok>") : r.error();
}

// rfind with position 0 tries a match at the start alone, so cases may leave out the line and
// column at the end of a message.
bool starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(JsonReader, HookEventReadsAndIgnoresUnknownKeys) {
  auto r = nj::read_record(
      R"({"source":"codex","event":"Stop","session_id":null,"tool_input":null,"pid":null,"cwd":"",)"
      R"("hook_event_name":"X","Unknown":{"a":[1,2]}})",
      hook_event_spec());
  ASSERT_TRUE(r) << r.error();
  // An optional field given as null is dropped as if it were absent, while the empty cwd stays.
  // Unknown keys vanish, whatever their value.
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"source":"codex","event":"Stop","cwd":""})"));
}

TEST(JsonReader, ToolInputKeepsAnyNonNullValue) {
  for (const char* input : {R"("text")", "[1,{}]", "12.5", "true"}) {
    auto r = nj::read_record(std::string(R"({"source":"a","event":"b","tool_input":)") + input + "}",
                             hook_event_spec());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["tool_input"], nlohmann::json::parse(input));
  }
}

TEST(JsonReader, ErrorTable) {
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  // Columns count from 1 and name the last character read. In the duplicate case the second
  // "source" fills columns 15 to 22, hence 22. In the trailing case the record ends at column 26,
  // and the extra brace is 27. Empty input gives column 0, as nothing was read.
  const std::vector<Case> cases = {
      {"{}", "missing field `source` at line 1 column 2"},
      {R"({"event":"x"})", "missing field `source`"},
      {R"({"Source":"a","event":"x"})", "missing field `source`"},
      {R"({"source":"a"})", "missing field `event`"},
      {R"({"source":"a","source":"a","event":"x"})", "duplicate field `source` at line 1 column 22"},
      {R"({"source":"a","event":"x","pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"source":"a","event":"x","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"source":"a","event":"x","pid":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"source":"a","event":"x","pid":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"source":"a","event":"x","pid":"12"})", "invalid type: string \"12\", expected u32"},
      {R"({"source":"a","event":null})", "invalid type: null, expected a string"},
      {R"({"source":"a","event":"x","cwd":5})", "invalid type: integer `5`, expected a string"},
      {R"({"source":"a","event":"x"}{})", "trailing characters at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"42", "invalid type: integer `42`, expected struct RawHookEvent at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct RawHookEvent"},
      {R"({"source":"a",)", "EOF while parsing an object"},
      {R"({"source" "a"})", "expected `:`"},
      {R"({"source":"a\q"})", "invalid escape"},
      {"[\"a\",null,null,\"e\",null,null,null,null,null,null,null,null,null,null]",
       "invalid length 14, expected struct RawHookEvent with 15 elements"},
      {"[\"a\",null,null,\"e\",null,null,null,null,null,null,null,null,null,null,null,1]", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto err = read_err(c.body);
    EXPECT_TRUE(starts(err, c.error_prefix)) << "body: " << c.body << "\n got: " << err;
  }
}

TEST(JsonReader, AcceptTable) {
  // 4294967295 is the largest u32, one below the value refused in the error table. The array row
  // has exactly 15 elements, with 7 in the place of pid.
  for (const char* body : {R"({"source":"a","event":"x","pid":4294967295})", "{\"source\":\"a\",\"event\":\"x\"}\n",
                           R"({"source":"","event":"","turn_id":null})",
                           "[\"a\",null,null,\"e\",null,null,null,null,null,null,null,null,null,7,null]"}) {
    EXPECT_EQ(read_err(body), "<ok>") << body;
  }
  auto r = nj::read_record("[\"a\",null,null,\"e\",null,null,null,null,null,null,null,null,null,7,null]",
                           hook_event_spec());
  // The twelve nulls leave no keys behind, so the array form gives the same kind of object as the
  // keyed form.
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"source":"a","event":"e","pid":7})"));
}

TEST(JsonReader, RecursionLimitAt128Levels) {
  auto nested = [](int levels) {
    // the record object is level 1; tool_input adds levels-1 arrays
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"source":"a","event":"x","tool_input":)" + inner + "}";
  };
  // 127 levels are the record plus 126 arrays and still pass. One more array makes 128 and is
  // refused.
  EXPECT_EQ(read_err(nested(127)), "<ok>");
  EXPECT_TRUE(starts(read_err(nested(128)), "recursion limit exceeded")) << read_err(nested(128));
  // Unknown keys are skipped, but still count.
  std::string deep = R"({"source":"a","event":"x","zz":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The record and 127 arrays make 128 levels here too, so a deep value cannot slip past the limit
  // under a key that is going to be thrown away.
  EXPECT_TRUE(starts(read_err(deep), "recursion limit exceeded"));
}

TEST(JsonReader, ReplyRecordsWithSignedIntegers) {
  static const nj::RecordSpec device{"DeviceResp", {nj::str("device_uuid", true)}};
  EXPECT_EQ(read_err("{}", device), "missing field `device_uuid` at line 1 column 2");
  static const nj::RecordSpec login{"LoginResult", {nj::integer("user_id", IntType::I64, true)}};
  EXPECT_EQ(read_err(R"({"user_id":123})", login), "<ok>");
  // The lowest i64. The highest is 9223372036854775807, so the last value in the list below is the
  // first one out of range.
  EXPECT_EQ(read_err(R"({"user_id":-9223372036854775808})", login), "<ok>");
  for (const char* bad : {R"({"user_id":"123"})", R"({"user_id":1.0})", R"({"user_id":1e2})",
                          R"({"user_id":9223372036854775808})"}) {
    EXPECT_NE(read_err(bad, login), "<ok>") << bad;
  }
  // The key and colon end at column 11 and the number has 19 digits, so column 30 is its last
  // digit.
  EXPECT_EQ(read_err(R"({"user_id":9223372036854775808})", login),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30");
  EXPECT_TRUE(starts(read_err("42", login), "invalid type: integer `42`, expected struct LoginResult"));
}

TEST(JsonReader, NestedRecordsArraysMapsAndConversions) {
  // Elements of arrays and maps have no field name, so theirs is empty. Being required, an element
  // may not be null, which the chain case [1,null] relies on.
  static const nj::FieldSpec pid = nj::integer("", IntType::U32, true);
  static const nj::RecordSpec display{"ToolDisplayConfig", {nj::str("color", true), nj::str("abbreviation", true)}};
  nj::FieldSpec action = nj::any("timeout_action", true);
  // Sees the value after it has been parsed and returns either the value to keep or an error text.
  // The reader adds the position, as the "Deny" case shows.
  action.convert = [](nj::Json v) -> std::expected<nj::Json, std::string> {
    if (v.is_string() && (v == "deny" || v == "allow")) return v;
    return std::unexpected("unknown variant, expected `deny` or `allow`");
  };
  static const nj::RecordSpec tool{"ToolAdvancedConfig",
                                   {nj::integer("timeout_seconds", IntType::U64, true), action,
                                    nj::record("display", display, true), nj::array("chain", pid)}};
  static const nj::FieldSpec tool_field = nj::record("", tool, true);
  static const nj::RecordSpec all{"AllToolConfigs", {nj::map("tools", tool_field, true)}};

  // "a" is written as an object and "b" as an array, with its display as an array too. Both go
  // through the same description. The timeout of "a" is the largest u64, which would lose digits
  // if it passed through a double.
  auto ok = nj::read_record(
      R"({"tools":{"a":{"timeout_seconds":18446744073709551615,"timeout_action":"allow",)"
      R"("display":{"color":"#fff","abbreviation":"A"},"chain":[1,2]},"b":[30,"deny",["#112233","AB"],null]}})",
      all);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["tools"]["a"]["timeout_seconds"].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ((*ok)["tools"]["b"]["display"]["abbreviation"], "AB");
  // The null in the fourth place fills the position but leaves no key.
  EXPECT_FALSE((*ok)["tools"]["b"].contains("chain"));

  EXPECT_TRUE(starts(read_err(R"({"tools":{"a":[1,"allow",{"color":"c","abbreviation":"x"},[1,null]]}})", all),
                     "invalid type: null, expected u32"));
  EXPECT_TRUE(starts(read_err(R"({"tools":{"a":[1,"Deny",["c","x"],null]}})", all),
                     "unknown variant, expected `deny` or `allow` at line 1"));
  // chain is optional, yet the array form needs an entry for every field, so a short array is an
  // error and not a record with gaps.
  EXPECT_TRUE(starts(read_err(R"({"tools":{"a":[1,"deny"]}})", all),
                     "invalid length 2, expected struct ToolAdvancedConfig with 4 elements"));
}

TEST(JsonReader, StringsDecodeEscapesAndRejectBadText) {
  auto r = nj::parse(R"("a\u00e9\ud83d\ude00\n")");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<std::string>(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  // Refused in turn: a byte that never occurs in UTF-8, a raw control character, half of a
  // surrogate pair, a leading zero and a trailing comma.
  EXPECT_FALSE(nj::parse("\"\xFF\""));
  EXPECT_FALSE(nj::parse("\"a\x01\""));
  EXPECT_FALSE(nj::parse(R"("\ud83d")"));
  EXPECT_FALSE(nj::parse("01"));
  EXPECT_FALSE(nj::parse("[1,]"));
  // Repeated keys inside free values keep the last one, keys sorted.
  EXPECT_EQ(nj::parse(R"({"b":1,"a":2,"b":3})")->dump(), R"({"a":2,"b":3})");
  // 1 and 1.0 stay distinguishable.
  EXPECT_TRUE(nj::parse("1")->is_number_integer());
  EXPECT_TRUE(nj::parse("1.0")->is_number_float());
}

namespace {

TEST(JsonReader, MembersKeepOrderAndRepeatedKeys) {
  auto m = nj::read_members(R"( {"b":1,"a":-2,"b":1.0,"\u0063":18446744073709551616,"d":{"x":[1e3]}} )");
  ASSERT_TRUE(m) << m.error();
  // Has to stop the test on a mismatch, since the lines below index five members.
  ASSERT_EQ(m->size(), 5u);
  const std::vector<std::string> keys = {(*m)[0].key, (*m)[1].key, (*m)[2].key, (*m)[3].key, (*m)[4].key};
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c", "d"}));
  EXPECT_TRUE((*m)[0].value.is_number_unsigned());
  EXPECT_EQ((*m)[1].value, -2);
  EXPECT_TRUE((*m)[1].value.is_number_integer());
  EXPECT_TRUE((*m)[2].value.is_number_float());  // 1.0 is no integer literal
  // The value is 2^64, one more than the largest u64, so it falls back to a floating point number
  // instead of failing.
  EXPECT_TRUE((*m)[3].value.is_number_float());  // too large for 64 bits
  EXPECT_EQ((*m)[4].value, nj::Json::parse(R"({"x":[1000.0]})"));
  EXPECT_TRUE(nj::read_members("{}").value().empty());

  // The array is refused before its first character is consumed, hence column 0.
  EXPECT_EQ(nj::read_members(R"(["a"])").error(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(nj::read_members(R"({"a":1} x)").error(), "trailing characters at line 1 column 9");
  EXPECT_EQ(nj::read_members("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_FALSE(nj::read_members(R"({"a":1,})"));
  // The object is the first of at most 127 levels.
  EXPECT_TRUE(nj::read_members("{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}"));
  // The prefix takes 5 columns, and 126 brackets fit as levels 2 to 127. The position stays at 5 +
  // 126 = 131, just before the bracket that is refused.
  EXPECT_EQ(nj::read_members("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}").error(),
            "recursion limit exceeded at line 1 column 131");
}

}  // namespace
