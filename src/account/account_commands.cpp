/*
 * Runs the account commands: a body finds the shared account manager, awaits or calls the account
 * operation, and turns the outcome into a JSON reply or an error text. Commands that can change
 * who is signed in (code verification, bind polling, unbinding) go through with_pairing, because
 * the pairing has to follow the account. The two sign-ins note the user id before they start and
 * hand it to finish_sign_in, which passes the old and new ids to the pairing decision; unbinding
 * clears the pairing directly. The other commands need the manager alone and fetch it with
 * NEED_ACCOUNT.
 */
#include "account/account_commands.h"

#include "account/account_profile.h"
#include "core/json_reader.h"
#include "core/log.h"

namespace nimbet::account {

using app::Invocation;
using app::Reply;
using boost::asio::awaitable;

namespace {

awaitable<Reply> reply_text(Result<std::string> r) {
  if (!r) co_return fail(std::move(r.error()));
  co_return app::reply_json(nlohmann::json(*r));
}

// The body runs only with both shared objects; a missing one refuses the call.
app::CoroutineBody with_pairing(PairingLookup lookup,
                                std::function<awaitable<Reply>(Invocation&, AccountManager&, const PairingReset&)> body) {
  // The captures live in this closure, not in the coroutine it starts, so the returned body must
  // outlive every call still running. `account` and `pairing` stay in the coroutine's frame until
  // the inner body has finished, because that body receives only references to what they hold.
  return [lookup = std::move(lookup), body = std::move(body)](Invocation& call) -> awaitable<Reply> {
    auto account = call.app.try_state<AccountManager>();
    if (!account) co_return fail(app::state_not_managed("mgr", call.cmd));
    auto pairing = lookup(call.app);
    if (!pairing) co_return fail(app::state_not_managed("pairing", call.cmd));
    co_return co_await body(call, *account, *pairing);
  };
}

// A sign-in ends with the pairing decision between the ids before and after.
awaitable<Reply> finish_sign_in(Result<BindStatus> status, const std::optional<std::string>& before,
                                AccountManager& account, const PairingReset& pairing) {
  // Three outcomes: a failed sign-in passes its error on; one not yet bound, such as a poll before
  // the phone has answered, replies with its status and leaves the pairing alone; a bound one
  // compares ids, say "41" before and "42" now. If the pairing step fails, the command fails too,
  // but the sign-in is not undone here.
  if (!status) co_return fail(std::move(status.error()));
  if (!status->bound) co_return app::reply_json(bind_status_json(*status));
  if (auto st = clear_pairing_on_account_change(pairing, before, account_user_id(account)); !st) {
    co_return fail(std::move(st.error()));
  }
  co_return app::reply_json(bind_status_json(*status));
}

}  // namespace

// Expands to several statements that declare `account_ptr` and `account` in the caller's scope and
// may co_return. Use it once, at the top of a coroutine, and never as the sole statement of an
// unbraced `if`. `account_ptr` has to stay in scope as long as the reference is used.
#define NEED_ACCOUNT(call)                                                         \
  auto account_ptr = (call).app.try_state<AccountManager>();                       \
  if (!account_ptr) co_return fail(app::state_not_managed("mgr", (call).cmd)); \
  AccountManager& account = *account_ptr

awaitable<Reply> account_login_request_body(Invocation& call) {
  NEED_ACCOUNT(call);
  auto st = co_await request_login_code(account, call.args.text("target"), call.args.opt_u32("retryCount").value_or(0));
  if (!st) co_return fail(std::move(st.error()));
  co_return app::reply_null();
}

app::CoroutineBody account_login_verify_body(PairingLookup pairing) {
  return with_pairing(std::move(pairing),
                      [](Invocation& call, AccountManager& account, const PairingReset& reset) -> awaitable<Reply> {
                        // Copied before the sign-in starts, since afterwards the manager may
                        // already hold the new id and the change of account could no longer be
                        // seen.
                        const auto before = account_user_id(account);
                        auto status =
                            co_await complete_otp_login(account, call.args.text("target"), call.args.text("code"));
                        co_return co_await finish_sign_in(std::move(status), before, account, reset);
                      });
}

awaitable<Reply> account_bind_start_body(Invocation& call) {
  NEED_ACCOUNT(call);
  auto started = co_await bind_start(account);
  if (!started) co_return fail(std::move(started.error()));
  // An ordered object keeps insertion order, so the order of these assignments is the key order of
  // the reply.
  nlohmann::ordered_json out;
  out["code"] = started->code;
  out["fingerprint"] = started->fingerprint;
  out["qr_payload"] = started->qr_payload;
  co_return app::reply_json(out);
}

app::CoroutineBody account_bind_poll_body(PairingLookup pairing) {
  return with_pairing(std::move(pairing),
                      [](Invocation&, AccountManager& account, const PairingReset& reset) -> awaitable<Reply> {
                        // Read anew at every poll, so the comparison covers just the change this
                        // poll brings.
                        const auto before = account_user_id(account);
                        auto status = co_await bind_poll(account);
                        co_return co_await finish_sign_in(std::move(status), before, account, reset);
                      });
}

awaitable<Reply> account_status_body(Invocation& call) {
  NEED_ACCOUNT(call);
  const bool bound = is_account_bound(account);
  // The status never waits for the credential store: without the token the stored pair serves.
  const TokenAvailability token = bound ? account.token_availability() : TokenAvailability::Ready;
  ProfilePair profile;
  // Only a bound desktop whose token is ready waits for a profile refresh. A bound one in the
  // Waiting or Unavailable state answers from the stored fields, and an unbound one keeps the
  // empty pair, so its nickname and avatar_url are null.
  if (token == TokenAvailability::Ready && bound) profile = co_await refresh_account_profile(account);
  else if (bound) profile = account_profile_fields(account);
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["avatar_url"] = text_or_null(profile.second);
  out["bound"] = bound;
  // The key appears only in the Unavailable state; while the store is still being asked, the reply
  // leaves it out.
  if (token == TokenAvailability::Unavailable) out["credential_store"] = "unavailable";
  out["device_uuid"] = text_or_null(account_device_uuid(account));
  out["nickname"] = text_or_null(profile.first);
  co_return app::reply_json(out);
}

app::CoroutineBody account_unbind_body(PairingLookup pairing) {
  return with_pairing(std::move(pairing),
                      [](Invocation&, AccountManager& account, const PairingReset& reset) -> awaitable<Reply> {
                        // The pairing goes with the account even when the file could not be saved.
                        auto saved = unbind(account);
                        // Pending pairing is cancelled only once the secret has been cleared. The
                        // reply carries one error, and a failed save takes precedence: if both
                        // steps fail, the clearing error goes to the log and the save error to the
                        // caller. If only the clearing fails, the caller gets it with the prefix
                        // "clear pairing: ".
                        Status cleared = reset.clear_pairing_secret();
                        if (cleared) reset.cancel_pending_pairing();
                        if (!saved) {
                          if (!cleared) log::get(kCommandLogTarget)->warn("clear pairing: {}", cleared.error());
                          co_return fail(std::move(saved.error()));
                        }
                        if (!cleared) co_return fail("clear pairing: " + cleared.error());
                        co_return app::reply_null();
                      });
}

awaitable<Reply> account_set_profile_body(Invocation& call) {
  NEED_ACCOUNT(call);
  auto st = co_await set_profile(account, call.args.text("nickname"));
  if (!st) co_return fail(std::move(st.error()));
  co_return app::reply_null();
}

awaitable<Reply> account_upload_avatar_body(Invocation& call) {
  NEED_ACCOUNT(call);
  std::string bytes;
  const auto& values = call.args.structured("bytes");
  bytes.reserve(values.size());
  // get<uint8_t>() converts without a range check, so the elements must already lie between 0 and
  // 255, the element type read_avatar_bytes asks for. The cast keeps the bit pattern: 255 becomes
  // the byte 0xFF whether or not char is signed.
  for (const auto& v : values) bytes += static_cast<char>(v.get<uint8_t>());
  co_return co_await reply_text(co_await upload_avatar(account, std::move(bytes), call.args.text("contentType")));
}

awaitable<Reply> avatar_cached_path_body(Invocation& call) {
  NEED_ACCOUNT(call);
  co_return co_await reply_text(co_await avatar_cached_path(account, call.args.text("url")));
}

#undef NEED_ACCOUNT

// Reads the text as an array of 8-bit unsigned integers, so [0, 255] fits and an element of 256
// does not. `byte` is declared first because the array's specification is built from it.
std::expected<nlohmann::json, std::string> read_avatar_bytes(std::string_view text) {
  static const json::FieldSpec byte = json::integer("", json::IntType::U8, true);
  static const json::FieldSpec spec = json::array("", byte, true);
  return json::read_value(text, spec);
}

}  // namespace nimbet::account
