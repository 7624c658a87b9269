// Sign-in with a token from a link sent by e-mail.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/auth/auth.h"

namespace nimbet::account {

// POST /auth/email/send-link {"email"}; "" is sent as it stands.
boost::asio::awaitable<Result<AuthChallenge>> email_send_link(const AuthState& auth, std::string email);
// POST /auth/email/verify {"challenge_id","token"}.
boost::asio::awaitable<Result<AuthTokens>> email_verify(const AuthState& auth, std::string challenge_id,
                                                        std::string token);

}  // namespace nimbet::account
