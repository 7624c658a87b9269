// The second sign-in service: a code sent to a phone, a link sent by e-mail, or an Apple
// identity token, against the account service. Its tokens live only in the credential store
// (token_manager.h); the state here is the signed-in user's profile and the status. It is
// apart from the account manager: neither changes the other.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/api_toast.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"

namespace nimbet::platform {
class CredentialStore;
}

namespace nimbet::account {

class TokenManager;

// ---- messages ------------------------------------------------------------------------------

struct AuthChallenge {
  std::string challenge_id;
  std::string provider;
  uint64_t expires_at = 0;
  bool operator==(const AuthChallenge&) const = default;
};

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_at = 0;  // seconds since the epoch
  std::string user_id;
  bool operator==(const AuthTokens&) const = default;
};

struct UserProfile {
  std::string id;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  bool operator==(const UserProfile&) const = default;
};

enum class AuthStatus { LoggedOut, Authenticating, LoggedIn };

Result<AuthChallenge> parse_auth_challenge(std::string_view body);
Result<AuthTokens> parse_auth_tokens(std::string_view body);
Result<UserProfile> parse_user_profile(std::string_view body);

// Compact, keys in their fixed order, optional keys written as null.
nlohmann::ordered_json auth_challenge_json(const AuthChallenge& c);
nlohmann::ordered_json user_profile_json(const UserProfile& p);
// "loggedout", "authenticating", "loggedin".
std::string_view auth_status_text(AuthStatus s);

// ---- requests ------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kAuthConnectTimeout{5};
inline constexpr std::chrono::seconds kAuthRequestTimeout{15};

// Sends one request to `base_url` + `path` on a client of its own (5 s to connect, 15 s in
// all), with a compact JSON body when one is given, and reads the reply through the toast
// reader; the error is the client's text unchanged.
boost::asio::awaitable<Result<app::ApiReply>> auth_send(std::string_view base_url, std::string method,
                                                        std::string_view path,
                                                        std::optional<nlohmann::ordered_json> body,
                                                        std::optional<std::string> bearer);

// auth_send, then the body of a reply within 200-299; any other status fails with
// `failure_prefix` and the status text ("400 Bad Request").
boost::asio::awaitable<Result<std::string>> auth_call(std::string_view base_url, std::string method,
                                                      std::string_view path, std::optional<nlohmann::ordered_json> body,
                                                      std::optional<std::string> bearer,
                                                      std::string_view failure_prefix);

// ---- state ---------------------------------------------------------------------------------

class AuthState {
 public:
  AuthState(std::string base_url, std::shared_ptr<platform::CredentialStore> store, const Clock& clock);
  ~AuthState();

  const std::string& base_url() const { return base_url_; }
  TokenManager& tokens() { return *tokens_; }

  AuthStatus status() const;
  void set_status(AuthStatus s);
  std::optional<UserProfile> user() const;
  void set_user(std::optional<UserProfile> p);

 private:
  std::string base_url_;
  mutable std::shared_mutex status_mu_;
  AuthStatus status_ = AuthStatus::LoggedOut;
  mutable std::shared_mutex user_mu_;
  std::optional<UserProfile> user_;
  std::shared_ptr<TokenManager> tokens_;
};

// GET /auth/me with the token as bearer.
boost::asio::awaitable<Result<UserProfile>> fetch_auth_profile(const AuthState& auth, std::string access_token);

// The profile is fetched with the new access token first; only when that succeeds are the
// tokens stored, then the user set, then the status "loggedin". Any failure leaves the stored
// entries, the user and the status as they were.
boost::asio::awaitable<Result<UserProfile>> complete_auth_login(AuthState& auth, AuthTokens tokens);

std::optional<UserProfile> current_auth_user(const AuthState& auth);

// The start-up task: a valid stored (or renewed) token and its profile sign the user in.
// Every failure ends it silently, with nothing changed.
boost::asio::awaitable<void> restore_sign_in(std::shared_ptr<AuthState> auth);

// Deletes the stored tokens, then clears the user and sets "loggedout". Sends nothing.
boost::asio::awaitable<void> auth_logout(AuthState& auth);

}  // namespace nimbet::account
