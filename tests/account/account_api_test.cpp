/*
 * Checks the pure parts of the account and gateway calls, with no server involved: how a request
 * gets its address, body and headers, and how reply texts become structs or error messages. The
 * reader tests feed JSON literals to the parsers and compare either fields or the start of the
 * error. Together they fix one set of reading rules: unknown members are skipped, required ones
 * must be present, and a single bad entry fails the whole reply.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "account/account_api.h"
#include "account/account_profile.h"
#include "core/http_client.h"
#include "relay/cluster.h"

using namespace nimbet;
using namespace nimbet::account;

namespace {

// Sets or unsets one environment variable for a scope and puts the old state back at the end. It
// keeps the name as a bare pointer, so pass a literal or something that outlives it. The variable
// belongs to the whole process, so other threads see the change too.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the variable is changed, since setenv may invalidate the pointer
    // getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // No value means the variable was not set, which the destructor restores by unsetting it; an
  // empty string is restored as set but empty.
  std::optional<std::string> old_;
};

// Errors are compared by their beginning, so a test need not fix the position that ends the
// message.
bool starts(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// "ok" or the error.
template <class T>
std::string outcome(const Result<T>& r) {
  // Success becomes "ok", so a reply that wrongly parses shows up as a failed comparison instead
  // of an access to an absent error.
  return r ? "ok" : r.error();
}

}  // namespace

TEST(ApiBaseUrl, EnvironmentValueUnchangedElseTheBuiltInAddress) {
  // The value is joined to the path untouched: an empty one leaves just the path, a trailing slash
  // gives two, and spaces stay. The exception is text that is not UTF-8, such as the byte 0xFF,
  // which gives way to the built-in address.
  struct Case {
    std::optional<std::string> env;
    std::string want_refresh;
  } cases[] = {
      {std::nullopt, std::string(kBuiltInApiBaseUrl) + "/auth/refresh"},
      {"", "/auth/refresh"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9//auth/refresh"},
      {" http://x ", " http://x /auth/refresh"},
      {"http://\xFF", std::string(kBuiltInApiBaseUrl) + "/auth/refresh"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NT_SERVER_URL", c.env);
    // The request is built while `env` is alive, and each row expects its own value, so the
    // variable must be read per call and not remembered from the first.
    EXPECT_EQ(service_request("POST", "/auth/refresh").url, c.want_refresh) << c.env.value_or("<unset>");
  }
  // Scheme and host only.
  const std::string built_in = kBuiltInApiBaseUrl;
  EXPECT_TRUE(built_in.starts_with("https://"));
  EXPECT_EQ(built_in.find('/', 8), std::string::npos);
}

TEST(StatusText, ThreeDigitsAndTheReasonPhrase) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {{400, "400 Bad Request"},   {401, "401 Unauthorized"},          {403, "403 Forbidden"},
               {404, "404 Not Found"},     {429, "429 Too Many Requests"},     {500, "500 Internal Server Error"},
               {200, "200 OK"},            {599, "599 <unknown status code>"}, {299, "299 <unknown status code>"}};
  // Codes without a known phrase still get their number and a fixed placeholder, whether 299 or
  // 599.
  for (const auto& c : cases) EXPECT_EQ(net::status_text(c.status), c.want);
}

TEST(RequestBody, SortedKeysEveryKeyAndNullForNoValue) {
  auto r = service_request("POST", "/devices/register");
  set_json_body(r, {{"public_key", "ab"}, {"platform", "pc"}, {"name", nullptr}, {"display_name", "小明"}});
  EXPECT_EQ(*r.body, R"({"display_name":"小明","name":null,"platform":"pc","public_key":"ab"})");
  EXPECT_EQ(net::find_header(r.headers, "content-type"), "application/json");
  // Setting a body does not authorise the request; the bearer header is a separate step.
  EXPECT_EQ(net::find_header(r.headers, "authorization"), std::nullopt);
  set_bearer(r, "tok");
  EXPECT_EQ(net::find_header(r.headers, "Authorization"), "Bearer tok");
}

TEST(Readers, AccountStackReplies) {
  // Column 2 is the closing brace of "{}", where the reader learns that the field will not come.
  EXPECT_TRUE(starts(outcome(parse_device_register_resp("{}")), "missing field `device_uuid` at line 1 column 2"));
  EXPECT_EQ(parse_device_register_resp(R"({"device_uuid":"d","x":[{}]})")->device_uuid, "d");
  // A repeated member is an error, not a case of the last one winning, even though the other
  // fields are all there.
  EXPECT_TRUE(starts(outcome(parse_bind_code_resp(R"({"code":"a","nonce":"n","fingerprint":"f","code":"b"})")),
                     "duplicate field `code` at line 1"));
  auto bind = parse_bind_code_resp(R"({"code":"c","nonce":"n","fingerprint":"f"})");
  ASSERT_TRUE(bind);
  // Different one-letter values joined in order catch swapped fields as well as missing ones.
  EXPECT_EQ(bind->code + bind->nonce + bind->fingerprint, "cnf");

  // LoginResult's user id: a signed 64-bit integer, written as one.
  const auto login = [](std::string uid) {
    return parse_login_result(R"({"access_token":"a","refresh_token":"r","user_id":)" + uid + "}");
  };
  EXPECT_TRUE(starts(outcome(login(R"("123")")), "invalid type: string \"123\", expected i64"));
  EXPECT_EQ(login("123")->user_id, 123);
  EXPECT_EQ(login("-9223372036854775808")->user_id, INT64_MIN);
  // One above the int64 maximum. It is still an integer, so the error speaks of a wrong value; 1.0
  // and 1e2 are whole numbers but count as the wrong type.
  EXPECT_TRUE(starts(outcome(login("9223372036854775808")), "invalid value: integer `9223372036854775808`"));
  EXPECT_TRUE(starts(outcome(login("1.0")), "invalid type: floating point `1.0`"));
  EXPECT_TRUE(starts(outcome(login("1e2")), "invalid type: floating point"));
  EXPECT_TRUE(starts(outcome(parse_login_result("42")), "invalid type: integer `42`, expected struct LoginResult"));
  EXPECT_TRUE(starts(outcome(parse_login_result("null")), "invalid type: null, expected struct LoginResult"));
  EXPECT_TRUE(starts(outcome(parse_login_result("")), "EOF while parsing a value at line 1 column 0"));
  auto full = parse_login_result(R"({"user_id":5,"refresh_token":"r","access_token":"a"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token + full->refresh_token, "ar");
}

TEST(Readers, RostersFailAsAWhole) {
  const std::string ok_entry = R"({"device_uuid":"d1","platform":"ios","public_key":"k1","extra":{"a":[1]}})";
  auto roster = parse_roster_resp(R"({"devices":[)" + ok_entry + R"(,{"device_uuid":"d2","platform":"pc","public_key":"k2"}]})");
  ASSERT_TRUE(roster) << roster.error();
  ASSERT_EQ(roster->devices.size(), 2u);
  EXPECT_EQ(roster->devices[0].platform, "ios");
  EXPECT_EQ(roster->devices[1].public_key, "k2");
  EXPECT_TRUE(parse_roster_resp(R"({"devices":[]})")->devices.empty());
  // The first entry is good, yet the call yields just the error: no partial roster is returned.
  EXPECT_TRUE(starts(outcome(parse_roster_resp(R"({"devices":[)" + ok_entry + R"(,{"device_uuid":"d2","public_key":"k"}]})")),
                     "missing field `platform`"));
  // An empty list is a valid roster, a missing one is not.
  EXPECT_TRUE(starts(outcome(parse_roster_resp("{}")), "missing field `devices`"));
}

TEST(Readers, PollReplies) {
  auto only_status = parse_poll_resp(R"({"status":"consumed"})");
  ASSERT_TRUE(only_status);
  EXPECT_EQ(only_status->status, "consumed");
  // Only `status` is required; the other fields simply stay empty.
  EXPECT_FALSE(only_status->user_id || only_status->access_token || only_status->refresh_token ||
               only_status->device_uuid || only_status->roster);
  EXPECT_FALSE(parse_poll_resp(R"({"status":"consumed","roster":null})")->roster);
  // An empty list differs from null: the roster is present with no devices, where null reads as no
  // roster.
  auto empty = parse_poll_resp(R"({"status":"consumed","roster":[]})");
  ASSERT_TRUE(empty->roster);
  EXPECT_TRUE(empty->roster->empty());
  auto full = parse_poll_resp(
      R"({"status":"consumed","user_id":-7,"access_token":"a","refresh_token":"r","device_uuid":"d",)"
      R"("roster":[{"device_uuid":"p","platform":"ios","public_key":"k"}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->user_id, -7);
  EXPECT_EQ(full->device_uuid, "d");
  EXPECT_EQ(full->roster->at(0).device_uuid, "p");
  // One entry reader for both replies.
  EXPECT_TRUE(starts(outcome(parse_poll_resp(R"({"status":"x","roster":[{"device_uuid":"p","public_key":"k"}]})")),
                     "missing field `platform`"));
  // A struct may also come as an array of its fields, so "[]" is refused for its length and not
  // for its type.
  EXPECT_TRUE(starts(outcome(parse_poll_resp("[]")), "invalid length 0, expected struct PollResp"));
}

TEST(Readers, ProfileReplies) {
  auto me = parse_me_resp(R"({"user_id":1,"display_name":null,"avatar_url":"u"})");
  ASSERT_TRUE(me);
  // For an optional field null reads as absent, while `user_id` must be there.
  EXPECT_EQ(me->display_name, std::nullopt);
  EXPECT_EQ(me->avatar_url, "u");
  EXPECT_TRUE(starts(outcome(parse_me_resp(R"({"display_name":"n"})")), "missing field `user_id`"));
  // White space after the value reads; anything else is trailing characters.
  EXPECT_EQ(parse_me_resp("{\"user_id\":1} \r\n\t")->user_id, 1);
  EXPECT_TRUE(starts(outcome(parse_me_resp(R"({"user_id":1} x)")), "trailing characters at line 1"));

  auto target = parse_avatar_upload_target(R"({"put_url":"http://s/x","key":"k","more":1})");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->put_url + "|" + target->key, "http://s/x|k");
  EXPECT_TRUE(starts(outcome(parse_avatar_upload_target(R"({"put_url":"p"})")), "missing field `key`"));
  EXPECT_EQ(parse_avatar_confirm(R"({"avatar_url":"a"})")->avatar_url, "a");
  EXPECT_TRUE(starts(outcome(parse_avatar_confirm(R"({"avatar_url":5})")), "invalid type: integer `5`, expected a string"));
}

TEST(Readers, GatewayRegistration) {
  auto r = relay::parse_register_resp(
      R"({"x":{"deep":[1,{"y":[null]}]},"gateway_id":"g","list":[[],{}],"endpoint":"e","z":"w"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->gateway_id + r->endpoint, "ge");
  // The array form is positional: `gateway_id` first, then `endpoint`.
  auto array = relay::parse_register_resp(R"(["g","e"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->gateway_id + array->endpoint, "ge");
  EXPECT_TRUE(starts(outcome(relay::parse_register_resp(R"({"gateway_id":"g"})")), "missing field `endpoint`"));
  EXPECT_TRUE(starts(outcome(relay::parse_register_resp(R"({"gateway_id":"g","endpoint":"e"}x)")),
                     "trailing characters"));
}
