/*
 * Exchanges an Apple identity token for a set of AuthTokens with a single POST; a failure text
 * passes through unchanged, and storing the tokens is left to the caller.
 */
#include "account/auth/apple.h"

namespace nimbet::account {

boost::asio::awaitable<Result<AuthTokens>> apple_sign_in(const AuthState& auth, std::string identity_token) {
  nlohmann::ordered_json body;
  body["identity_token"] = std::move(identity_token);
  auto reply = co_await auth_call(auth.base_url(), "POST", "/auth/apple/callback", std::move(body), std::nullopt,
                                  "Apple auth failed: ");
  if (!reply) co_return fail(std::move(reply.error()));
  co_return parse_auth_tokens(*reply);
}

}  // namespace nimbet::account
