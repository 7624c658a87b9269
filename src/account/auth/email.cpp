/*
 * Turns the e-mail sign-in into two POST requests: the first yields a challenge, the second trades
 * the challenge id and the link's token for tokens. Neither stores anything or changes the sign-in
 * state; that is left to the caller.
 */
#include "account/auth/email.h"

namespace nimbet::account {

boost::asio::awaitable<Result<AuthChallenge>> email_send_link(const AuthState& auth, std::string email) {
  nlohmann::ordered_json body;
  body["email"] = std::move(email);
  auto reply = co_await auth_call(auth.base_url(), "POST", "/auth/email/send-link", std::move(body), std::nullopt,
                                  "Send link failed: ");
  if (!reply) co_return fail(std::move(reply.error()));
  co_return parse_auth_challenge(*reply);
}

boost::asio::awaitable<Result<AuthTokens>> email_verify(const AuthState& auth, std::string challenge_id,
                                                        std::string token) {
  nlohmann::ordered_json body;
  body["challenge_id"] = std::move(challenge_id);
  body["token"] = std::move(token);
  // A 400 here reads "Verification failed: 400 Bad Request"; a request that got no reply keeps the
  // client's own text, without the prefix.
  auto reply = co_await auth_call(auth.base_url(), "POST", "/auth/email/verify", std::move(body), std::nullopt,
                                  "Verification failed: ");
  if (!reply) co_return fail(std::move(reply.error()));
  co_return parse_auth_tokens(*reply);
}

}  // namespace nimbet::account
