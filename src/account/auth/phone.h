// Sign-in with a code sent to a phone number.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/auth/auth.h"

namespace nimbet::account {

// POST /auth/phone/send-code {"phone"}.
boost::asio::awaitable<Result<AuthChallenge>> phone_send_code(const AuthState& auth, std::string phone);
// POST /auth/phone/verify {"challenge_id","code"}.
boost::asio::awaitable<Result<AuthTokens>> phone_verify(const AuthState& auth, std::string challenge_id,
                                                        std::string code);

}  // namespace nimbet::account
