/*
 * Asks the account service which relay gateway to use and records the exchange in the activity
 * log. Registration sends one request, checks the HTTP status, then decodes the body strictly; the
 * first step that fails ends it. Nothing is cached or retried here, so each call asks again.
 */
#include "relay/cluster.h"

#include <fmt/format.h>

#include "app/activity_log.h"
#include "app/api_toast.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/utf8.h"

namespace nimbet::relay {

namespace nj = nimbet::json;

namespace {
constexpr std::string_view kTarget = "app_lib::cluster";
}

Result<RegisterResp> parse_register_resp(std::string_view body) {
  // The field order matters for the array form: ["g1","host"] gives gateway_id g1 and endpoint
  // host. Both fields are required, so the reads below find them.
  static const nj::RecordSpec spec{"RegisterResp", {nj::str("gateway_id", true), nj::str("endpoint", true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return RegisterResp{(*r)["gateway_id"].get<std::string>(), (*r)["endpoint"].get<std::string>()};
}

std::shared_ptr<ClusterClient> new_cluster_client(std::string base_url, net::ClientOptions options) {
  return std::make_shared<ClusterClient>(ClusterClient{std::move(base_url), std::make_shared<net::HttpClient>(options)});
}

// `cluster` is held by reference across the waits, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<Result<RegisterResp>> register_gateway(const ClusterClient& cluster, std::string access_token) {
  const std::string url = cluster.base_url + "/gateway/register";
  app::push_log_entry("info", "relay", "[NT_TRACE][cluster:register_start] url=" + url);
  // Logs and returns the same text; its prefix (dial, read, http or decode) tells which step
  // failed.
  auto failed = [](std::string error) {
    app::push_log_entry("error", "relay", "[NT_TRACE][cluster:register_failed] " + error);
    return fail(std::move(error));
  };
  net::Request request{.method = "POST", .url = url, .headers = {{"Authorization", "Bearer " + access_token}}};
  auto response = co_await cluster.client->send(std::move(request));
  if (!response) co_return failed("gateway/register dial: " + response.error());
  auto reply = app::read_response_with_toast(std::move(*response));
  if (!reply) co_return failed("gateway/register read: " + reply.error());
  // Checked after the body is read, so that the error can quote it. A 204 passes here, but its
  // empty body then fails to decode.
  if (reply->status < 200 || reply->status > 299)
    co_return failed(
        fmt::format("gateway/register http {}: {}", net::status_text(reply->status), utf8::lossy(reply->body)));
  auto resp = parse_register_resp(reply->body);
  if (!resp) co_return failed("gateway/register decode: " + resp.error());
  const auto line = fmt::format("[NT_TRACE][cluster:register] gw={} endpoint={}", resp->gateway_id, resp->endpoint);
  log::get(kTarget)->info("{}", line);
  app::push_log_entry("info", "relay", line);
  co_return std::move(*resp);
}

void redirect_seen(const ClusterClient&, std::string_view gateway_id, std::string_view endpoint) {
  const auto line = fmt::format("[NT_TRACE][cluster:redirect_seen] gw={} endpoint={}", gateway_id, endpoint);
  log::get(kTarget)->info("{}", line);
  app::push_log_entry("info", "relay", line);
}

}  // namespace nimbet::relay
