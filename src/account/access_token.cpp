// Access tokens: the cached one while it has more than a minute left, else a renewal.
#include <limits>

#include "account/account.h"
#include "account/account_api.h"
#include "core/base64.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/text.h"

namespace nimbet::account {

namespace {

// The payload of a JWT: the piece between the first and the second dot (or after the only
// one), base64url without padding, one JSON value.
std::optional<json::Json> jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto piece = token.substr(first + 1);
  if (const auto second = piece.find('.'); second != std::string_view::npos) piece = piece.substr(0, second);
  auto bytes = base64::decode_url(piece);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool has_more_than_margin(const AccessToken& access, int64_t now_ms) {
  // With a margin of 60000 ms and an expiry at 100000, the token still counts at 39999 but no
  // longer at 40000.
  constexpr int64_t margin = std::chrono::milliseconds(kTokenRenewMargin).count();
  return access.expires_at_ms - margin > now_ms;  // 60 s exactly is not enough
}

}  // namespace

AccessToken token_expiry_from_jwt(std::string token, const Clock& clock) {
  // This default stands whenever the token has no readable payload or its "exp" is not a
  // non-negative integer.
  int64_t expires_at_ms = clock.wall_ms() + std::chrono::milliseconds(kTokenDefaultLifetime).count();
  if (auto payload = jwt_payload(token); payload && payload->is_object()) {
    auto exp = payload->find("exp");
    // The sign is tested before the value is read as unsigned, because -1 would otherwise wrap to
    // a huge time.
    if (exp != payload->end() && exp->is_number_integer() && (exp->is_number_unsigned() || exp->get<int64_t>() >= 0)) {
      const uint64_t seconds = exp->get<uint64_t>();
      // The largest number of seconds that can be multiplied by 1000 without overflowing int64_t.
      constexpr uint64_t latest = uint64_t(std::numeric_limits<int64_t>::max()) / 1000;
      // A time beyond what the clock holds is its latest time: never renewed.
      expires_at_ms = seconds > latest ? std::numeric_limits<int64_t>::max() : int64_t(seconds) * 1000;
    }
  }
  return AccessToken{std::move(token), expires_at_ms};
}

std::optional<std::string> user_id_from_jwt(std::string_view token) {
  auto payload = jwt_payload(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto uid = payload->find("uid");
  if (uid == payload->end()) return std::nullopt;
  // Unsigned comes first because is_number_integer is also true for unsigned values, and one above
  // the int64_t maximum would come out negative.
  if (uid->is_number_unsigned()) return std::to_string(uid->get<uint64_t>());
  if (uid->is_number_integer()) return std::to_string(uid->get<int64_t>());
  if (uid->is_number_float()) return json::float_text(uid->get<double>());
  if (uid->is_string()) {
    const auto trimmed = text::trim(uid->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Gives the cached token when it lasts long enough, else trades the refresh token for a new pair
// and stores it. An empty result means no usable token for now: none to trade, no reply, a
// rejection, an unreadable body or a sign-out in the meantime.
boost::asio::awaitable<std::optional<std::string>> valid_access_token(AccountManager& account) {
  const Clock& clock = account.clock();
  auto cached = account.read([&](const AccountState& s) -> std::optional<std::string> {
    if (s.access && has_more_than_margin(*s.access, clock.wall_ms())) return s.access->token;
    return std::nullopt;
  });
  if (cached) co_return cached;

  // The refresh token may still be on its way from the credential store, so this wait must come
  // before the state is read.
  co_await account.refresh_token_ready();
  // Token and sign-out count are taken in one read, so the count belongs to the moment the token
  // was current.
  auto [refresh_token, sign_outs] =
      account.read([](const AccountState& s) { return std::pair(s.persisted.refresh_token, s.sign_outs); });
  if (!refresh_token) co_return std::nullopt;

  // No lock is held while the request is out.
  auto reply = co_await request_token_refresh(account.client(), std::move(*refresh_token));
  // Without a reply the state stays as it was; only an answer outside 200 to 299 drops the cached
  // access token.
  if (!reply) co_return std::nullopt;
  auto logger = log::get(kLogTarget);
  if (reply->status < 200 || reply->status > 299) {
    logger->warn("[NT_TRACE][account:refresh_rejected] status={}", reply->status);
    account.write([](AccountState& s) { s.access.reset(); });
    co_return std::nullopt;
  }
  auto login = parse_login_result(reply->body);
  if (!login) co_return std::nullopt;

  // Works on a copy of the token, as login->access_token is still needed for the final return.
  AccessToken access = token_expiry_from_jwt(login->access_token, clock);
  bool signed_out = false;
  Status saved = account.write_and_save([&](AccountState& s) {
    // If the count was 3 when the request left and is 4 now, the user signed out in between;
    // storing the reply would sign them in again, so it is dropped.
    signed_out = s.sign_outs != sign_outs;
    if (signed_out) return;
    s.persisted.user_id = std::to_string(login->user_id);
    s.persisted.refresh_token = std::move(login->refresh_token);
    s.access = std::move(access);
  });
  if (signed_out) co_return std::nullopt;
  // A failed save is only logged: memory already holds the new tokens, and the caller still gets a
  // working one.
  if (!saved) logger->warn("account.json not saved after a token refresh: {}", saved.error());
  logger->info("[NT_TRACE][account:token_refreshed]");
  co_return std::move(login->access_token);
}

}  // namespace nimbet::account
