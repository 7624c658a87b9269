// The account service's conversation: its base address, how requests are built, the reply
// types of the account stack (one-time code, device registration and roster, refresh, QR
// binding) with their strict readers, and the refresh call.
//
// Readers take the whole body: exactly one JSON object (white space around it allowed; the
// type's values as an array in key order are taken too), listed keys of the listed types,
// unknown keys skipped, a listed key twice is "duplicate field `k`", a missing required one
// "missing field `k`"; every error ends with the line and column.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/api_toast.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json_reader.h"

namespace nimbet::account {

// Built in: an https address of the service's host, no path, no trailing slash.
inline constexpr const char* kBuiltInApiBaseUrl = "https://api.nimbet.app";

// NT_SERVER_URL when set and valid UTF-8 (taken unchanged: not trimmed, "" included), else
// the built-in address; read anew at every call.
std::string api_base_url();

// ---- requests ------------------------------------------------------------------------------

// A request to api_base_url() followed by `path` unchanged.
net::Request service_request(std::string method, std::string_view path);

// A JSON body: keys in ascending byte order, every key the caller lists (null where it has no
// value), content type application/json.
void set_json_body(net::Request& request, const nlohmann::json& body);

// "Authorization: Bearer <token>": only on the calls that act for the signed-in account.
void set_bearer(net::Request& request, std::string_view access_token);

// ---- replies -------------------------------------------------------------------------------

struct LoginResult {
  std::string access_token;
  std::string refresh_token;
  int64_t user_id = 0;
};

struct DeviceRegisterResp {
  std::string device_uuid;
};

struct RosterEntry {
  std::string device_uuid;
  std::string platform;
  std::string public_key;
};

struct RosterResp {
  std::vector<RosterEntry> devices;
};

struct BindCodeResp {
  std::string code;
  std::string nonce;
  std::string fingerprint;
};

struct PollResp {
  std::string status;  // "consumed": the phone took the code, the other keys carry the sign-in
  std::optional<int64_t> user_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> device_uuid;
  std::optional<std::vector<RosterEntry>> roster;
};

Result<LoginResult> parse_login_result(std::string_view body);
Result<DeviceRegisterResp> parse_device_register_resp(std::string_view body);
Result<RosterResp> parse_roster_resp(std::string_view body);
Result<BindCodeResp> parse_bind_code_resp(std::string_view body);
Result<PollResp> parse_poll_resp(std::string_view body);

// Optional values of a record that json::read_record gave (absent when missing or null).
std::optional<std::string> optional_text(const json::Json& record, std::string_view key);
std::optional<int64_t> optional_i64(const json::Json& record, std::string_view key);

// ---- calls ---------------------------------------------------------------------------------

// Sends `request` and reads the answer through read_response_with_toast. A request not sent
// fails with "<send_prefix>: " and the client's text; a body broken off with the client's
// text alone. The caller judges the status.
boost::asio::awaitable<Result<app::ApiReply>> call_service(net::HttpClient& client, net::Request request,
                                                           std::string_view send_prefix);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// Call 5: POST /auth/refresh {"refresh_token": ...}, no bearer token. The answer has been read
// through read_response_with_toast; the error is the client's text.
boost::asio::awaitable<Result<app::ApiReply>> request_token_refresh(net::HttpClient& client,
                                                                    std::string refresh_token);

}  // namespace nimbet::account
