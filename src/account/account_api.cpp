/*
 * Turns calls to the account service into HTTP requests and reply bodies into typed structs. A
 * request starts in service_request, gets a JSON body or bearer header where the call needs one,
 * and is sent; the body that comes back goes to the parser for its type. The parsers share one
 * pattern: a constant field specification checks the whole text first, and only then are values
 * copied out of the checked record. No state is kept between calls.
 */
#include "account/account_api.h"

#include <cstdlib>

#include "core/json_write.h"
#include "core/utf8.h"

namespace nimbet::account {

namespace nj = nimbet::json;
using nj::IntType;

std::string api_base_url() {
  // getenv gives null for an unset variable, so that test must come before the UTF-8 check. The
  // return copies the text, so later changes to the environment do not reach an address already
  // handed out.
  const char* v = std::getenv("NT_SERVER_URL");
  if (v && utf8::is_valid(v)) return v;
  return kBuiltInApiBaseUrl;
}

// Plain concatenation: no slash is inserted between base and path, so `path` has to bring its own
// leading one, as "/auth/refresh" does.
net::Request service_request(std::string method, std::string_view path) {
  net::Request r;
  r.method = std::move(method);
  r.url = api_base_url();
  r.url += path;
  return r;
}

void set_json_body(net::Request& request, const nlohmann::json& body) {
  // Headers are appended without looking for an earlier one, so call this once per request: a
  // second call would replace the body but leave two Content-Type headers.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nj::compact(body);
}

void set_bearer(net::Request& request, std::string_view access_token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
}

// get<std::string>() throws on any other JSON type, so the key must be listed as a string in the
// specification the record was read with.
std::optional<std::string> optional_text(const nj::Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> optional_i64(const nj::Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<int64_t>();
}

namespace {

// One element reader for the roster of both replies.
const nj::RecordSpec kRosterEntry{
    "RosterEntry", {nj::str("device_uuid", true), nj::str("platform", true), nj::str("public_key", true)}};

// Indexes the entries without testing for the keys, so `devices` must have been checked against
// kRosterEntry, which requires all three. Order and repeated uuids are kept as received.
std::vector<RosterEntry> roster_of(const nj::Json& devices) {
  std::vector<RosterEntry> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    out.push_back({d["device_uuid"].get<std::string>(), d["platform"].get<std::string>(),
                   d["public_key"].get<std::string>()});
  }
  return out;
}

}  // namespace

Result<LoginResult> parse_login_result(std::string_view body) {
  static const nj::RecordSpec spec{
      "LoginResult",
      {nj::str("access_token", true), nj::str("refresh_token", true), nj::integer("user_id", IntType::I64, true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return LoginResult{(*r)["access_token"].get<std::string>(), (*r)["refresh_token"].get<std::string>(),
                     (*r)["user_id"].get<int64_t>()};
}

Result<DeviceRegisterResp> parse_device_register_resp(std::string_view body) {
  static const nj::RecordSpec spec{"DeviceRegisterResp", {nj::str("device_uuid", true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return DeviceRegisterResp{(*r)["device_uuid"].get<std::string>()};
}

Result<RosterResp> parse_roster_resp(std::string_view body) {
  // `entry` comes before `spec` because the specification is built from it. Being function-local,
  // both are built on the first call, after kRosterEntry has been initialised.
  static const nj::FieldSpec entry = nj::record("", kRosterEntry, true);
  static const nj::RecordSpec spec{"RosterResp", {nj::array("devices", entry, true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return RosterResp{roster_of((*r)["devices"])};
}

Result<BindCodeResp> parse_bind_code_resp(std::string_view body) {
  static const nj::RecordSpec spec{
      "BindCodeResp", {nj::str("code", true), nj::str("nonce", true), nj::str("fingerprint", true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return BindCodeResp{(*r)["code"].get<std::string>(), (*r)["nonce"].get<std::string>(),
                      (*r)["fingerprint"].get<std::string>()};
}

// Only `status` is required. A reply holding nothing else parses successfully with the other
// fields empty, so callers must test each one before use.
Result<PollResp> parse_poll_resp(std::string_view body) {
  static const nj::FieldSpec entry = nj::record("", kRosterEntry, true);
  static const nj::RecordSpec spec{"PollResp",
                                   {nj::str("status", true), nj::integer("user_id", IntType::I64),
                                    nj::str("access_token"), nj::str("refresh_token"), nj::str("device_uuid"),
                                    nj::array("roster", entry)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  PollResp out;
  out.status = (*r)["status"].get<std::string>();
  out.user_id = optional_i64(*r, "user_id");
  out.access_token = optional_text(*r, "access_token");
  out.refresh_token = optional_text(*r, "refresh_token");
  out.device_uuid = optional_text(*r, "device_uuid");
  // A missing roster stays nullopt, while an empty array gives a present, empty vector; callers
  // can tell the two apart.
  if (auto it = r->find("roster"); it != r->end()) out.roster = roster_of(*it);
  return out;
}

// `send_prefix` is a view read again after the send, so its characters must outlive the whole
// wait; the same holds for `client`.
boost::asio::awaitable<Result<app::ApiReply>> call_service(net::HttpClient& client, net::Request request,
                                                           std::string_view send_prefix) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::string(send_prefix) + ": " + response.error());
  co_return app::read_response_with_toast(std::move(*response));
}

boost::asio::awaitable<Result<app::ApiReply>> request_token_refresh(net::HttpClient& client,
                                                                    std::string refresh_token) {
  auto request = service_request("POST", "/auth/refresh");
  // The nested braces make an object with one key rather than an array. The token was taken by
  // value, so it belongs to this coroutine and can be moved in.
  set_json_body(request, {{"refresh_token", std::move(refresh_token)}});
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  co_return app::read_response_with_toast(std::move(*response));
}

}  // namespace nimbet::account
