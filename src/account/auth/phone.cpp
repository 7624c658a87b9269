/*
 * Turns the phone sign-in into two POST requests, one that has a code sent and one that trades the
 * code for tokens. The tokens are only returned, not stored.
 */
#include "account/auth/phone.h"

namespace nimbet::account {

boost::asio::awaitable<Result<AuthChallenge>> phone_send_code(const AuthState& auth, std::string phone) {
  nlohmann::ordered_json body;
  body["phone"] = std::move(phone);
  auto reply = co_await auth_call(auth.base_url(), "POST", "/auth/phone/send-code", std::move(body), std::nullopt,
                                  "Send code failed: ");
  if (!reply) co_return fail(std::move(reply.error()));
  co_return parse_auth_challenge(*reply);
}

boost::asio::awaitable<Result<AuthTokens>> phone_verify(const AuthState& auth, std::string challenge_id,
                                                        std::string code) {
  nlohmann::ordered_json body;
  // The id comes from the challenge phone_send_code returned; nothing here keeps it between the
  // two calls, so the caller must hand it back.
  body["challenge_id"] = std::move(challenge_id);
  body["code"] = std::move(code);
  auto reply = co_await auth_call(auth.base_url(), "POST", "/auth/phone/verify", std::move(body), std::nullopt,
                                  "Verification failed: ");
  if (!reply) co_return fail(std::move(reply.error()));
  co_return parse_auth_tokens(*reply);
}

}  // namespace nimbet::account
