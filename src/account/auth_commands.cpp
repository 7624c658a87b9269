/*
 * Answers the web UI's sign-in commands by joining the request functions to the shared sign-in
 * state. Each command first fetches that state, then passes its text arguments on and turns the
 * result into a JSON reply or an error. The commands that start a phone or e-mail sign-in reply
 * with a challenge; the verify and Apple commands get tokens and end in sign_in, which replies
 * with the profile.
 */
#include "account/auth_commands.h"

#include <memory>

#include "account/auth/apple.h"
#include "account/auth/auth.h"
#include "account/auth/email.h"
#include "account/auth/phone.h"

namespace nimbet::account {

namespace {

using boost::asio::awaitable;

// The returned pointer shares ownership, so a command that keeps it in its frame keeps the state
// alive across its co_awaits.
Result<std::shared_ptr<AuthState>> auth_of(const app::Invocation& call) {
  auto auth = call.app.try_state<AuthState>();
  if (!auth) return fail(app::state_not_managed("auth", call.cmd));
  return auth;
}

app::Reply challenge_reply(Result<AuthChallenge> c) {
  if (!c) return fail(std::move(c.error()));
  return app::reply_json(auth_challenge_json(*c));
}

// A verify's tokens, handed to the sign-in's completion.
awaitable<app::Reply> sign_in(AuthState& auth, Result<AuthTokens> tokens) {
  // Takes the whole Result so that the three commands ending here can pass a failed verify
  // straight on; the user and status are then untouched.
  if (!tokens) co_return fail(std::move(tokens.error()));
  auto profile = co_await complete_auth_login(auth, std::move(*tokens));
  if (!profile) co_return fail(std::move(profile.error()));
  co_return app::reply_json(user_profile_json(*profile));
}

}  // namespace

awaitable<app::Reply> auth_phone_send_code_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  // The first star opens the Result, the second the shared pointer. The challenge is not
  // remembered here: the UI must send its id back with the code.
  co_return challenge_reply(co_await phone_send_code(**auth, call.args.text("phone")));
}

awaitable<app::Reply> auth_phone_verify_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  auto tokens = co_await phone_verify(**auth, call.args.text("challengeId"), call.args.text("code"));
  co_return co_await sign_in(**auth, std::move(tokens));
}

awaitable<app::Reply> auth_email_send_link_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  co_return challenge_reply(co_await email_send_link(**auth, call.args.text("email")));
}

awaitable<app::Reply> auth_email_verify_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  auto tokens = co_await email_verify(**auth, call.args.text("challengeId"), call.args.text("token"));
  co_return co_await sign_in(**auth, std::move(tokens));
}

awaitable<app::Reply> auth_apple_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  auto tokens = co_await apple_sign_in(**auth, call.args.text("identityToken"));
  co_return co_await sign_in(**auth, std::move(tokens));
}

awaitable<app::Reply> auth_user_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  auto user = current_auth_user(**auth);
  // Nobody signed in is a normal answer, null, and not an error.
  if (!user) co_return app::reply_null();
  co_return app::reply_json(user_profile_json(*user));
}

awaitable<app::Reply> auth_state_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  // Wrapped as a JSON value so the UI receives a quoted string. User and status have separate
  // locks, so two commands in a row may see a sign-in half done.
  co_return app::reply_json(nlohmann::json(std::string(auth_status_text((*auth)->status()))));
}

awaitable<app::Reply> auth_logout_body(app::Invocation& call) {
  auto auth = auth_of(call);
  if (!auth) co_return fail(auth.error());
  co_await auth_logout(**auth);
  co_return app::reply_null();
}

}  // namespace nimbet::account
