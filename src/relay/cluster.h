// Gateway registration on the account service: which relay gateway this desktop dials.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/http_client.h"

namespace nimbet::relay {

struct RegisterResp {
  std::string gateway_id;
  std::string endpoint;  // the relay gateway's address
  bool operator==(const RegisterResp&) const = default;
};

// The strict reply reader; also takes the two values as an array, gateway_id first.
Result<RegisterResp> parse_register_resp(std::string_view body);

// The account service's base address and an HTTP client of the relay's own.
struct ClusterClient {
  std::string base_url;
  std::shared_ptr<net::HttpClient> client;
};
inline constexpr std::chrono::seconds kRegisterConnectTimeout{5};
inline constexpr std::chrono::seconds kRegisterRequestTimeout{15};

// A client with its own HTTP client (5 s to connect, 15 s per request unless given).
std::shared_ptr<ClusterClient> new_cluster_client(std::string base_url, net::ClientOptions options = {
                                                                            kRegisterConnectTimeout,
                                                                            kRegisterRequestTimeout});

// POST "{base_url}/gateway/register" with the bearer token and no body. Every failure is
// also logged as "[NT_TRACE][cluster:register_failed] {}".
boost::asio::awaitable<Result<RegisterResp>> register_gateway(const ClusterClient& cluster, std::string access_token);

// Logs a redirect the relay answered with; nothing is kept.
void redirect_seen(const ClusterClient& cluster, std::string_view gateway_id, std::string_view endpoint);

}  // namespace nimbet::relay
