/*
 * Runs the desktop's two sign-ins, by one-time code and by QR bind, and its local sign-out against
 * one AccountManager. Requests are awaited and parsed in turn, and the signed-in state is written
 * only after the last needed reply has been read, so an early return stores no sign-in. A bind
 * spans two calls: bind_start leaves the pending code in memory and bind_poll needs it there.
 * Unbinding raises the sign-out count, by which profile work begun earlier can tell that its
 * account is gone.
 */
#include "account/account_login.h"

#include <map>
#include <vector>

#include "account/account_api.h"
#include "core/json_write.h"
#include "core/log.h"

namespace nimbet::account {

namespace {

auto command_log() { return log::get(kCommandLogTarget); }

std::map<std::string, std::string> roster_map(const std::vector<RosterEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out[e.device_uuid] = e.public_key;  // a later entry wins
  return out;
}

// A profile belongs to one account: another user id (an absent one included) drops it.
void set_user_id(Persisted& p, std::optional<std::string> user_id) {
  // Optionals compare by presence first: "7" to "8" and "7" to absent both differ and drop the
  // name and avatar, while "7" to "7" or absent to absent keeps them. The test must come before
  // the assignment below, which overwrites the old id.
  if (p.user_id != user_id) {
    p.display_name.reset();
    p.avatar_url.reset();
  }
  p.user_id = std::move(user_id);
}

std::string http_failure(std::string_view what, int status) {
  return std::string(what) + " failed: HTTP " + net::status_text(status);
}

}  // namespace

void warn_if_unsaved(const Status& saved) {
  if (!saved) command_log()->warn("save account: {}", saved.error());
}

nlohmann::ordered_json bind_status_json(const BindStatus& status) {
  nlohmann::ordered_json out;
  out["bound"] = status.bound;
  out["device_uuid"] = status.device_uuid ? nlohmann::ordered_json(*status.device_uuid) : nullptr;
  return out;
}

boost::asio::awaitable<Status> request_login_code(AccountManager& account, std::string target, uint32_t retry_count) {
  auto request = service_request("POST", "/auth/otp/request");
  set_json_body(request, {{"retry_count", retry_count}, {"target", std::move(target)}});
  auto reply = co_await call_service(account.client(), std::move(request), "otp request");
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_success(reply->status)) co_return fail(http_failure("otp request", reply->status));
  co_return Status{};
}

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<BindStatus>> complete_otp_login(AccountManager& account, std::string target,
                                                              std::string code) {
  auto verify = service_request("POST", "/auth/otp/verify");
  set_json_body(verify, {{"code", std::move(code)}, {"target", std::move(target)}});
  auto verified = co_await call_service(account.client(), std::move(verify), "otp verify");
  if (!verified) co_return fail(std::move(verified.error()));
  if (!is_success(verified->status)) co_return fail("验证码错误或已过期");
  auto login = parse_login_result(verified->body);
  if (!login) co_return fail(std::move(login.error()));

  const std::string public_key = public_key_text(account_device_public_key(account));
  auto reg = service_request("POST", "/devices/register");
  // The token comes from the login reply, not from the account state, which still describes
  // whoever was signed in before.
  set_bearer(reg, login->access_token);
  set_json_body(reg, {{"name", host_device_name()}, {"platform", "pc"}, {"public_key", public_key}});
  auto registered = co_await call_service(account.client(), std::move(reg), "device register");
  if (!registered) co_return fail(std::move(registered.error()));
  if (!is_success(registered->status)) co_return fail(http_failure("device register", registered->status));
  auto device = parse_device_register_resp(registered->body);
  if (!device) co_return fail(std::move(device.error()));
  // An empty device id would leave the desktop bound as nobody.
  if (device->device_uuid.empty()) co_return fail("device register failed: no device_uuid");

  auto roster_request = service_request("GET", "/devices/roster");
  set_bearer(roster_request, login->access_token);
  std::vector<RosterEntry> roster;
  // The roster is optional to the sign-in: a failed request, a refusal or an unreadable body
  // leaves the vector empty and the login goes on. The empty roster then replaces the stored one
  // below.
  if (auto got = co_await call_service(account.client(), std::move(roster_request), "roster");
      got && is_success(got->status)) {
    if (auto parsed = parse_roster_resp(got->body)) roster = std::move(parsed->devices);
  }
  bool ios = false;
  for (const auto& e : roster) ios = ios || e.platform == "ios";

  AccessToken access = token_expiry_from_jwt(login->access_token, account.clock());
  const std::string device_uuid = device->device_uuid;
  auto saved = account.write_and_save([&](AccountState& s) {
    set_user_id(s.persisted, std::to_string(login->user_id));
    s.persisted.device_uuid = device_uuid;
    s.persisted.refresh_token = login->refresh_token;
    s.persisted.roster = roster_map(roster);
    // Only ever raised here: a roster without an iOS device, or one that could not be fetched,
    // leaves an earlier true in place.
    if (ios) s.persisted.has_ios = true;
    s.access = std::move(access);
  });
  warn_if_unsaved(saved);
  command_log()->info("[NT_TRACE][account:login] device_uuid={}", device_uuid);
  co_return BindStatus{true, device_uuid};
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Result<BindStart>> bind_start(AccountManager& account) {
  auto request = service_request("POST", "/bind/code");
  set_json_body(request, {{"desktop_public_key", public_key_text(account_device_public_key(account))}});
  auto reply = co_await call_service(account.client(), std::move(request), "bind/code request");
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_success(reply->status)) co_return fail(http_failure("bind/code", reply->status));
  auto code = parse_bind_code_resp(reply->body);
  if (!code) co_return fail(std::move(code.error()));
  // Stored with write, not write_and_save, and only after the reply has parsed. A second
  // bind_start replaces the code, so bind_poll then asks about the newer one.
  account.write([&](AccountState& s) { s.pending_bind_code = code->code; });
  command_log()->info("[NT_TRACE][account:bind_start] fp={}", code->fingerprint);
  nlohmann::ordered_json qr;
  qr["code"] = code->code;
  qr["fp"] = code->fingerprint;
  co_return BindStart{code->code, code->fingerprint, json::compact(qr)};
}

boost::asio::awaitable<Result<BindStatus>> bind_poll(AccountManager& account) {
  auto pending = account.read([](const AccountState& s) { return s.pending_bind_code; });
  if (!pending) co_return fail("no pending bind code");
  auto request = service_request("GET", "/bind/code/" + path_segment(*pending));
  auto reply = co_await call_service(account.client(), std::move(request), "bind poll request");
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_success(reply->status)) co_return fail(http_failure("bind poll", reply->status));
  auto poll = parse_poll_resp(reply->body);
  if (!poll) co_return fail(std::move(poll.error()));
  // Any other status means not yet: the pending code stays, so the caller can poll again with it.
  // Failures in this method keep it too, since only the final write resets it.
  if (poll->status != "consumed") co_return BindStatus{false, std::nullopt};
  // An empty device id would leave the desktop bound as nobody.
  if (!poll->device_uuid || poll->device_uuid->empty()) co_return fail("bind poll failed: consumed without device_uuid");

  const std::string device_uuid = *poll->device_uuid;
  auto roster = roster_map(poll->roster.value_or(std::vector<RosterEntry>{}));
  std::optional<AccessToken> access;
  std::optional<std::string> user_id;
  // Without an access token in the reply, access stays empty and the write below clears the stored
  // one, so the previous account's token does not stay behind.
  if (poll->access_token) access = token_expiry_from_jwt(*poll->access_token, account.clock());
  // The id in the reply wins over the one in the token. With neither, user_id is absent, and
  // set_user_id drops a stored name and avatar unless the stored id was absent too.
  if (poll->user_id) user_id = std::to_string(*poll->user_id);
  else if (poll->access_token) user_id = user_id_from_jwt(*poll->access_token);

  auto saved = account.write_and_save([&](AccountState& s) {
    s.access = std::move(access);
    set_user_id(s.persisted, std::move(user_id));
    s.persisted.device_uuid = device_uuid;
    s.persisted.refresh_token = poll->refresh_token;
    s.persisted.roster = std::move(roster);
    s.pending_bind_code.reset();
  });
  warn_if_unsaved(saved);
  command_log()->info("[NT_TRACE][account:bound] device_uuid={}", device_uuid);
  co_return BindStatus{true, device_uuid};
}

Status unbind(AccountManager& account) {
  auto saved = account.write_and_save([](AccountState& s) {
    s.persisted = Persisted{};
    s.access.reset();
    s.pending_bind_code.reset();
    // The count goes up in the same write that empties the state. upload_avatar, for one, compares
    // it with the value taken at its start; without the increment its late reply would write an
    // avatar into the emptied account.
    ++s.sign_outs;
  });
  if (!saved) return fail("save account: " + saved.error());
  return {};
}

Status clear_pairing_on_account_change(const PairingReset& pairing, const std::optional<std::string>& before,
                                       const std::optional<std::string>& after) {
  // Absent on either side is no replacement: none to "8" is a first sign-in and "7" to none a
  // sign-out, and both return without touching the pairing. Only a change such as "7" to "8" goes
  // on to clear it.
  if (!before || !after || *before == *after) return {};
  if (auto st = pairing.clear_pairing_secret(); !st) return fail("clear pairing: " + st.error());
  pairing.cancel_pending_pairing();
  return {};
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more cannot become a negative index into kHex. "/" is
  // 0x2F: the shift gives 2 and the mask 15, hence "%2F". A multi-byte UTF-8 character becomes one
  // %XX per byte.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nimbet::account
