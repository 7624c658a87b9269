// Sign-in with an Apple identity token.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/auth/auth.h"

namespace nimbet::account {

// POST /auth/apple/callback {"identity_token"}.
boost::asio::awaitable<Result<AuthTokens>> apple_sign_in(const AuthState& auth, std::string identity_token);

}  // namespace nimbet::account
