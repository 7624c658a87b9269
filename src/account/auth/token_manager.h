// The second sign-in service's tokens in the credential store: service "com.nimbet.desktop",
// entries "access_token", "refresh_token" and "token_meta" (compact {"user_id","expires_at"}).
// Nothing is kept in memory: every operation opens the entries it needs. The store's calls
// run on a thread of their own. Token texts are never logged or shown.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/auth/auth.h"
#include "account/credential_worker.h"
#include "core/clock.h"
#include "core/error.h"

namespace nimbet::account {

inline constexpr std::string_view kAccessTokenEntry = "access_token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh_token";
inline constexpr std::string_view kTokenMetaEntry = "token_meta";
inline constexpr std::chrono::seconds kAuthRefreshMargin{60};

struct TokenMeta {
  std::string user_id;
  uint64_t expires_at = 0;
};

Result<TokenMeta> parse_token_meta(std::string_view text);
std::string token_meta_text(const TokenMeta& meta);

class TokenManager {
 public:
  TokenManager(std::shared_ptr<platform::CredentialStore> store, const Clock& clock)
      : worker_(std::move(store)), clock_(clock) {}

  // access_token, refresh_token, then token_meta; the first failure ends it with the store's
  // text, and the entries written before it stay.
  boost::asio::awaitable<Status> store_auth_tokens(AuthTokens tokens);
  // Tries all three and ignores every failure.
  boost::asio::awaitable<void> delete_auth_tokens();
  // The stored access token while it has more than 60 s left, else a renewed one, else none.
  boost::asio::awaitable<Result<std::optional<std::string>>> load_valid_access_token(std::string base_url);
  // POST /auth/refresh. A refusal (400, 401, 403) deletes the stored sign-in and gives none;
  // any other failure keeps the entries and gives its text.
  boost::asio::awaitable<Result<std::optional<std::string>>> refresh_auth_tokens(std::string base_url,
                                                                                 std::string refresh_token);

 private:
  CredentialWorker worker_;
  const Clock& clock_;
};

}  // namespace nimbet::account
