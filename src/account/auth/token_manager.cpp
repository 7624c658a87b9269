/*
 * Keeps the sign-in's tokens in the credential store and renews them when they run out. Store
 * access is written as plain synchronous functions, which the TokenManager coroutines wrap in jobs
 * for the credential worker; requests to the service are made outside those jobs, so they don't
 * hold up the store's queue. Loading first makes a plan from the stored entries, then either
 * returns its answer or goes on to a refresh, which stores the new tokens or deletes the refused
 * ones.
 */
#include "account/auth/token_manager.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_write.h"

namespace nimbet::account {

namespace nj = nimbet::json;
using platform::CredentialStore;

Result<TokenMeta> parse_token_meta(std::string_view text) {
  static const nj::RecordSpec spec{
      "TokenMeta", {nj::str("user_id", true), nj::integer("expires_at", nj::IntType::U64, true)}};
  auto v = nj::read_record(text, spec);
  if (!v) return fail(std::move(v.error()));
  return TokenMeta{v->at("user_id").get<std::string>(), v->at("expires_at").get<uint64_t>()};
}

std::string token_meta_text(const TokenMeta& meta) {
  nlohmann::ordered_json o;
  o["user_id"] = meta.user_id;
  o["expires_at"] = meta.expires_at;
  return nj::compact(o);
}

namespace {

using Loaded = Result<std::optional<std::string>>;

Status set_entry(CredentialStore& store, std::string_view name, std::string_view secret) {
  auto entry = store.open(kCredentialService, name);
  if (!entry) return fail(std::move(entry.error()));
  return entry->set(secret);
}

// The meta entry goes last because plan_sync reads it first: a first sign-in that breaks off
// halfway leaves no meta and so counts as signed out.
Status store_sync(CredentialStore& store, const AuthTokens& t) {
  if (auto st = set_entry(store, kAccessTokenEntry, t.access_token); !st) return st;
  if (auto st = set_entry(store, kRefreshTokenEntry, t.refresh_token); !st) return st;
  return set_entry(store, kTokenMetaEntry, token_meta_text({t.user_id, t.expires_at}));
}

void delete_sync(CredentialStore& store) {
  for (auto name : {kAccessTokenEntry, kRefreshTokenEntry, kTokenMetaEntry}) {
    if (auto entry = store.open(kCredentialService, name)) (void)entry->remove();
  }
}

// What the stored entries say: an answer, or the refresh token of a renewal that is due.
struct Plan {
  // Three cases to keep apart: no answer means a renewal is due, an answer holding no text means
  // nobody is signed in, and an answer holding an error means the stored entries could not be
  // used.
  std::optional<Loaded> answer;
  std::string refresh_token;
};

Plan plan_sync(CredentialStore& store, uint64_t now_s) {
  auto meta_entry = store.open(kCredentialService, kTokenMetaEntry);
  if (!meta_entry) return {Loaded(fail(std::move(meta_entry.error())))};
  auto meta_text = meta_entry->get();
  // A failed read counts as no entry here, whereas a failed open or a text that doesn't parse is
  // reported as an error.
  if (!meta_text || !*meta_text) return {Loaded(std::nullopt)};  // nobody is signed in
  auto meta = parse_token_meta(**meta_text);
  if (!meta) return {Loaded(fail(std::move(meta.error())))};

  const uint64_t margin = kAuthRefreshMargin.count();
  // The first test guards the unsigned subtraction, which would wrap to a huge number for a token
  // already expired. With now at 1000, an expiry of 1061 leaves 61 and the token is used; 1060
  // leaves just 60 and it is renewed.
  if (meta->expires_at > now_s && meta->expires_at - now_s > margin) {
    auto access = store.open(kCredentialService, kAccessTokenEntry);
    if (!access) return {Loaded(fail(std::move(access.error())))};
    if (auto token = access->get(); token && *token) return {Loaded(std::move(**token))};
    // An unreadable access token is renewed like an expired one.
  }
  auto refresh = store.open(kCredentialService, kRefreshTokenEntry);
  if (!refresh) return {Loaded(fail(std::move(refresh.error())))};
  auto token = refresh->get();
  // Without a readable refresh token no renewal is possible, so the user counts as signed out; the
  // entries stay as they are.
  if (!token || !*token) return {Loaded(std::nullopt)};
  return {std::nullopt, std::move(**token)};
}

}  // namespace

boost::asio::awaitable<Status> TokenManager::store_auth_tokens(AuthTokens tokens) {
  // Shared with the job, which may still be running in the store after this coroutine's frame is
  // gone.
  auto out = std::make_shared<Status>();
  // Jobs are named before the co_await (see CredentialWorker::run).
  std::function<void(CredentialStore&)> job = [out, tokens = std::move(tokens)](CredentialStore& store) {
    *out = store_sync(store, tokens);
  };
  co_await worker_.run(std::move(job));
  co_return std::move(*out);
}

boost::asio::awaitable<void> TokenManager::delete_auth_tokens() {
  std::function<void(CredentialStore&)> job = [](CredentialStore& store) { delete_sync(store); };
  co_await worker_.run(std::move(job));
}

boost::asio::awaitable<Result<std::optional<std::string>>> TokenManager::load_valid_access_token(
    std::string base_url) {
  const int64_t now_ms = clock_.wall_ms();
  // A clock set before the epoch counts as 0 instead of wrapping to a far future that would make
  // every token look expired.
  const uint64_t now_s = now_ms < 0 ? 0 : uint64_t(now_ms / 1000);
  auto plan = std::make_shared<Plan>();
  std::function<void(CredentialStore&)> job = [plan, now_s](CredentialStore& store) { *plan = plan_sync(store, now_s); };
  co_await worker_.run(std::move(job));
  if (plan->answer) co_return std::move(*plan->answer);
  co_return co_await refresh_auth_tokens(std::move(base_url), std::move(plan->refresh_token));
}

boost::asio::awaitable<Result<std::optional<std::string>>> TokenManager::refresh_auth_tokens(
    std::string base_url, std::string refresh_token) {
  nlohmann::ordered_json body;
  body["refresh_token"] = std::move(refresh_token);
  // auth_send rather than auth_call, because the status itself decides between deleting the
  // sign-in and keeping it.
  auto reply = co_await auth_send(base_url, "POST", "/auth/refresh", std::move(body), std::nullopt);
  if (!reply) co_return fail(std::move(reply.error()));
  const int status = reply->status;
  if (status == 400 || status == 401 || status == 403) {
    // The service refused the sign-in for good.
    co_await delete_auth_tokens();
    // A success without a token, so callers see a signed-out user and not an error.
    co_return std::optional<std::string>();
  }
  if (status < 200 || status > 299) co_return fail("Token refresh failed: " + net::status_text(status));
  auto tokens = parse_auth_tokens(reply->body);
  if (!tokens) co_return fail(std::move(tokens.error()));
  // Copied out first, since the tokens are moved into the store call below.
  std::string access = tokens->access_token;
  if (auto stored = co_await store_auth_tokens(std::move(*tokens)); !stored) co_return fail(std::move(stored.error()));
  co_return std::optional<std::string>(std::move(access));
}

}  // namespace nimbet::account
