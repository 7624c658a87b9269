/*
 * Reads the sign-in service's replies, sends its requests and keeps the tokens, user and status of
 * one AuthState. auth_send performs a request, auth_call adds the check for a 2xx status, and
 * fetch_auth_profile builds on that. complete_auth_login and restore_sign_in both end by setting
 * the user and then LoggedIn, and change neither if a step fails; auth_logout clears both once the
 * stored tokens are dealt with. User and status have separate locks, so reading one after the
 * other gives no common snapshot.
 */
#include "account/auth/auth.h"

#include "account/auth/token_manager.h"
#include "app/api_toast.h"
#include "core/json_reader.h"
#include "core/json_write.h"

namespace nimbet::account {

namespace nj = nimbet::json;

// ---- messages ------------------------------------------------------------------------------

namespace {

// A missing key gives nullopt, but the record must not hold a null under it, as get<std::string>()
// throws on one.
std::optional<std::string> opt_text(const nj::Json& v, const char* key) {
  if (auto it = v.find(key); it != v.end()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

Result<AuthChallenge> parse_auth_challenge(std::string_view body) {
  static const nj::RecordSpec spec{"AuthChallenge",
                                   {nj::str("challenge_id", true), nj::str("provider", true),
                                    nj::integer("expires_at", nj::IntType::U64, true)}};
  auto v = nj::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return AuthChallenge{v->at("challenge_id").get<std::string>(), v->at("provider").get<std::string>(),
                       v->at("expires_at").get<uint64_t>()};
}

// user_id is text in this reply, while parse_me_resp reads an integer under the same name, so the
// two specs cannot be shared.
Result<AuthTokens> parse_auth_tokens(std::string_view body) {
  static const nj::RecordSpec spec{"AuthTokens",
                                   {nj::str("access_token", true), nj::str("refresh_token", true),
                                    nj::integer("expires_at", nj::IntType::U64, true), nj::str("user_id", true)}};
  auto v = nj::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return AuthTokens{v->at("access_token").get<std::string>(), v->at("refresh_token").get<std::string>(),
                    v->at("expires_at").get<uint64_t>(), v->at("user_id").get<std::string>()};
}

Result<UserProfile> parse_user_profile(std::string_view body) {
  static const nj::RecordSpec spec{"UserProfile",
                                   {nj::str("id", true), nj::str("display_name", true), nj::str("avatar_url"),
                                    nj::str("email"), nj::str("phone")}};
  auto v = nj::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return UserProfile{v->at("id").get<std::string>(), v->at("display_name").get<std::string>(),
                     opt_text(*v, "avatar_url"), opt_text(*v, "email"), opt_text(*v, "phone")};
}

nlohmann::ordered_json auth_challenge_json(const AuthChallenge& c) {
  nlohmann::ordered_json o;
  o["challenge_id"] = c.challenge_id;
  o["provider"] = c.provider;
  o["expires_at"] = c.expires_at;
  return o;
}

// All five keys are written each time; the optional three go through or_null instead of being left
// out.
nlohmann::ordered_json user_profile_json(const UserProfile& p) {
  nlohmann::ordered_json o;
  o["id"] = p.id;
  o["display_name"] = p.display_name;
  o["avatar_url"] = nj::or_null(p.avatar_url);
  o["email"] = nj::or_null(p.email);
  o["phone"] = nj::or_null(p.phone);
  return o;
}

std::string_view auth_status_text(AuthStatus s) {
  switch (s) {
    case AuthStatus::LoggedOut: return "loggedout";
    case AuthStatus::Authenticating: return "authenticating";
    case AuthStatus::LoggedIn: return "loggedin";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // point out a status added later.
  return "loggedout";
}

// ---- requests ------------------------------------------------------------------------------

boost::asio::awaitable<Result<app::ApiReply>> auth_send(std::string_view base_url, std::string method,
                                                        std::string_view path,
                                                        std::optional<nlohmann::ordered_json> body,
                                                        std::optional<std::string> bearer) {
  // A client for this one request, with the sign-in's own timeouts; it lives in the coroutine
  // frame and so outlasts the await below.
  net::HttpClient client(net::ClientOptions{.connect_timeout = kAuthConnectTimeout,
                                            .request_timeout = kAuthRequestTimeout});
  net::Request request;
  request.method = std::move(method);
  // Plain joining: a base ending in "/" would give "//auth/me". base_url and path are views, so
  // the caller must keep their text alive until the coroutine has run.
  request.url = std::string(base_url) + std::string(path);
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = nj::compact(*body);
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  co_return app::read_response_with_toast(std::move(*response));
}

boost::asio::awaitable<Result<std::string>> auth_call(std::string_view base_url, std::string method,
                                                      std::string_view path, std::optional<nlohmann::ordered_json> body,
                                                      std::optional<std::string> bearer,
                                                      std::string_view failure_prefix) {
  auto reply = co_await auth_send(base_url, std::move(method), path, std::move(body), std::move(bearer));
  if (!reply) co_return fail(std::move(reply.error()));
  // A 204 passes, while a 302 becomes an error made of the prefix and the status text; the reply
  // body is not part of it.
  if (reply->status < 200 || reply->status > 299) {
    co_return fail(std::string(failure_prefix) + net::status_text(reply->status));
  }
  co_return std::move(reply->body);
}

// ---- state ---------------------------------------------------------------------------------

AuthState::AuthState(std::string base_url, std::shared_ptr<platform::CredentialStore> store, const Clock& clock)
    : base_url_(std::move(base_url)), tokens_(std::make_shared<TokenManager>(std::move(store), clock)) {}

AuthState::~AuthState() = default;

AuthStatus AuthState::status() const {
  std::shared_lock lk(status_mu_);
  return status_;
}

void AuthState::set_status(AuthStatus s) {
  std::unique_lock lk(status_mu_);
  status_ = s;
}

// Returns a copy made while the lock is held, so the caller can go on using it while set_user
// replaces the original.
std::optional<UserProfile> AuthState::user() const {
  std::shared_lock lk(user_mu_);
  return user_;
}

void AuthState::set_user(std::optional<UserProfile> p) {
  std::unique_lock lk(user_mu_);
  user_ = std::move(p);
}

boost::asio::awaitable<Result<UserProfile>> fetch_auth_profile(const AuthState& auth, std::string access_token) {
  auto body = co_await auth_call(auth.base_url(), "GET", "/auth/me", std::nullopt, std::move(access_token),
                                 "Profile fetch failed: ");
  if (!body) co_return fail(std::move(body.error()));
  co_return parse_user_profile(*body);
}

boost::asio::awaitable<Result<UserProfile>> complete_auth_login(AuthState& auth, AuthTokens tokens) {
  // The profile first: tokens of a sign-in that cannot be completed never replace those of
  // the user signed in now.
  auto profile = co_await fetch_auth_profile(auth, tokens.access_token);
  if (!profile) co_return fail(std::move(profile.error()));
  // A failed store returns before the memory is touched, so user and status keep describing the
  // earlier sign-in.
  if (auto stored = co_await auth.tokens().store_auth_tokens(std::move(tokens)); !stored) {
    co_return fail(std::move(stored.error()));
  }
  // User before status: whoever sees the LoggedIn set by this call and then asks for the user
  // finds the profile already in place.
  auth.set_user(*profile);
  auth.set_status(AuthStatus::LoggedIn);
  co_return std::move(*profile);
}

std::optional<UserProfile> current_auth_user(const AuthState& auth) { return auth.user(); }

// Takes the shared_ptr by value so that the coroutine frame keeps the state alive across the
// awaits, even if the caller lets go of it.
boost::asio::awaitable<void> restore_sign_in(std::shared_ptr<AuthState> auth) {
  auto token = co_await auth->tokens().load_valid_access_token(auth->base_url());
  // There are two ways to have no token, a failed load and an empty answer; both end quietly with
  // user and status as they were.
  if (!token || !*token) co_return;
  auto profile = co_await fetch_auth_profile(*auth, std::move(**token));
  if (!profile) co_return;
  auth->set_user(std::move(*profile));
  auth->set_status(AuthStatus::LoggedIn);
}

boost::asio::awaitable<void> auth_logout(AuthState& auth) {
  // Tokens go first: once this call sets LoggedOut, their deletion has already been awaited.
  co_await auth.tokens().delete_auth_tokens();
  auth.set_user(std::nullopt);
  auth.set_status(AuthStatus::LoggedOut);
}

}  // namespace nimbet::account
