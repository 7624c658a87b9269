/*
 * Drives sign-in, sign-out, token renewal and silent restore against a scripted local service and
 * a fake credential store, checking what is sent, stored and reported. The first tests send
 * commands through a bridge to one shared auth state, whose tokens live in three store entries
 * while user and status stay in memory. A sign-in gets tokens, then the profile, then writes the
 * entries, and the failure tests stop it at each of those points. The last tests cover the account
 * manager's own refresh token, which moves from account.json into the store, so they wait for the
 * store to settle before looking.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/auth/auth.h"
#include "account/auth/token_manager.h"
#include "app/app_handle.h"
#include "app/lib.h"
#include "core/files.h"
#include "fakes/app_rig.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "platform/fake/fake_credential_store.h"
#include "program/command_table.h"

using namespace nimbet;
using namespace nimbet::account;
using test::Answer;
using test::FakeAccountService;
using test::run_awaitable;
namespace fs = std::filesystem;

namespace {

const std::string kService(kCredentialService);
const std::string kProfile = R"({"id":"u1","display_name":"Ann","email":"a@b.c"})";
// The same profile as a command returns it: the two fields absent from the service's body come
// back as explicit nulls, in a fixed order that the string comparisons depend on.
const std::string kProfileReply =
    R"({"id":"u1","display_name":"Ann","avatar_url":null,"email":"a@b.c","phone":null})";

std::string tokens_body(const std::string& access, const std::string& refresh, uint64_t expires_at,
                        const std::string& user = "u1") {
  return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"expires_at", expires_at},
                        {"user_id", user}}
      .dump();
}

// Folds success and failure into one string, so that a table can hold "ok" or the start of an
// error in the same column.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error();
}

// The fake service, the fake store, a manual clock and the shared state, with the commands
// reachable through the bridge.
struct World {
  // Members are built in this order, and `auth` needs the service's URL, the store and the rig's
  // clock, so those three must stay above it.
  FakeAccountService service;
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  test::AppRig rig;
  std::shared_ptr<AuthState> auth = std::make_shared<AuthState>(service.base_url(), store, rig.clock);
  app::CommandBridge bridge{rig.app, program::command_table()};

  World() {
    // The commands find the auth state through the app, so it is registered before a test makes
    // its first call.
    rig.app.manage(auth);
    app::reset_app_handle_slot_for_tests();
    app::fill_app_handle_slot(&rig.app);  // the service's toasts reach the recorded events
  }
  // The slot holds a pointer into `rig`. This body runs before the members are destroyed, so the
  // pointer is gone before the app it refers to.
  ~World() { app::reset_app_handle_slot_for_tests(); }
  // Whole seconds, the unit of `expires_at`; the division drops the milliseconds.
  int64_t now_s() const { return rig.clock.wall_ms() / 1000; }
  app::Reply call(std::string_view cmd, std::string_view args = "{}") { return app::call_command(bridge, cmd, args); }
  std::string reply(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    return r ? *r : "error: " + r.error();
  }
  std::optional<std::string> entry(const std::string& name) const { return store->secret(kService, name); }
  // Plants a stored sign-in for user u0 without going through a command. The in-memory user and
  // status stay as they were, so a test that needs them sets them itself.
  void put_tokens(const std::string& access, const std::string& refresh, uint64_t expires_at) {
    store->put(kService, "access_token", access);
    store->put(kService, "refresh_token", refresh);
    store->put(kService, "token_meta", token_meta_text({"u0", expires_at}));
  }
};

}  // namespace

TEST(AuthMessages, ReadersFollowTheStrictRules) {
  struct Case {
    std::string body;
    std::string want;  // "ok" or the start of the error
  };
  // `expires_at` has to be written as an unsigned 64-bit integer: -1 is out of range, while 1e3 is
  // refused as a float although it equals 1000. Both ends of the range, 0 and
  // 18446744073709551615, pass, and the unknown field `x` is ignored.
  const Case challenges[] = {
      {R"({"challenge_id":"c","provider":"sms","expires_at":-1})", "invalid value"},
      {R"({"challenge_id":"c","provider":"sms","expires_at":1.5})", "invalid type"},
      {R"({"challenge_id":"c","provider":"sms","expires_at":1e3})", "invalid type"},
      {R"({"challenge_id":"c","provider":"sms","expires_at":0})", "ok"},
      {R"({"challenge_id":"c","provider":"sms","expires_at":18446744073709551615,"x":{}})", "ok"},
  };
  for (const auto& c : challenges) EXPECT_TRUE(outcome(parse_auth_challenge(c.body)).starts_with(c.want)) << c.body;

  // A numeric user id is not converted to text: 42 fails where "42" passes. An absent refresh
  // token is an error that names the field.
  const Case tokens[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"user_id":42})", "invalid type"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"user_id":"42"})", "ok"},
      {R"({"access_token":"a","expires_at":5,"user_id":"42"})", "missing field `refresh_token`"},
  };
  for (const auto& c : tokens) EXPECT_TRUE(outcome(parse_auth_tokens(c.body)).starts_with(c.want)) << c.body;

  // An optional field may be missing, but the required `display_name` may not be null. A repeated
  // key is an error; the last value does not silently win.
  const Case profiles[] = {
      {R"({"id":"u","display_name":null})", "invalid type"},
      {R"({"id":"u","id":"v","display_name":"n"})", "duplicate field `id`"},
  };
  for (const auto& c : profiles) EXPECT_TRUE(outcome(parse_user_profile(c.body)).starts_with(c.want)) << c.body;

  auto bare = parse_user_profile(R"({"id":"u","display_name":"n","extra":1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(user_profile_json(*bare).dump(),
            R"({"id":"u","display_name":"n","avatar_url":null,"email":null,"phone":null})");
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it.
  EXPECT_EQ(auth_challenge_json({"c", "sms", 18446744073709551615u}).dump(),
            R"({"challenge_id":"c","provider":"sms","expires_at":18446744073709551615})");
}

// Each row pairs a command's camelCase arguments with the snake_case body the service must
// receive, and a status with the exact error text. 599 has no standard reason phrase, which
// exercises the fallback wording.
TEST(AuthCommands, RequestsAndStatusFailures) {
  struct Case {
    std::string cmd, args, route, sent, failure;
    int status;
  } cases[] = {
      {"auth_phone_send_code", R"({"phone":"+86 1"})", "/auth/phone/send-code", R"({"phone":"+86 1"})",
       "Send code failed: 429 Too Many Requests", 429},
      {"auth_phone_verify", R"({"challengeId":"c","code":"1"})", "/auth/phone/verify", R"({"challenge_id":"c","code":"1"})",
       "Verification failed: 400 Bad Request", 400},
      {"auth_email_send_link", R"({"email":""})", "/auth/email/send-link", R"({"email":""})",
       "Send link failed: 500 Internal Server Error", 500},
      {"auth_email_verify", R"({"challengeId":"c","token":"t"})", "/auth/email/verify",
       R"({"challenge_id":"c","token":"t"})", "Verification failed: 599 <unknown status code>", 599},
      {"auth_apple", R"({"identityToken":"i"})", "/auth/apple/callback", R"({"identity_token":"i"})",
       "Apple auth failed: 401 Unauthorized", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // A new world for each row, so the counts of requests and toasts below start from zero.
    World w;
    // The refusal carries a toast in its body, which must still reach the recorded events even
    // though the command itself fails.
    w.service.script("POST", c.route, Answer::json(c.status, R"({"toast":"slow down"})"));
    EXPECT_EQ(w.reply(c.cmd, c.args), "error: " + c.failure);
    const auto sent = w.service.requests_to("POST", c.route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.sent);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // These calls happen before there is a sign-in, so they carry no bearer token.
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_EQ(w.rig.events.named("server:toast").size(), 1u);
    EXPECT_TRUE(w.store->entries().empty());
    EXPECT_EQ(w.reply("auth_state"), R"("loggedout")");
  }

  World w;
  // The reply has its fields in another order plus an unknown one. The command returns its own
  // serialisation of the parsed challenge, not the service's text.
  w.service.script("POST", "/auth/phone/send-code",
                   Answer::json(200, R"({"provider":"sms","expires_at":9,"challenge_id":"c","more":1})"));
  EXPECT_EQ(w.reply("auth_phone_send_code", R"({"phone":"1"})"), R"({"challenge_id":"c","provider":"sms","expires_at":9})");
  // A 200 status is not enough: an incomplete body surfaces as the parser's error.
  w.service.script("POST", "/auth/email/send-link", Answer::json(200, R"({"challenge_id":"c"})"));
  EXPECT_TRUE(w.reply("auth_email_send_link", R"({"email":"a"})").starts_with("error: missing field `provider`"));
  // Nothing listening: the client's own text.
  auto gone = std::make_shared<AuthState>("http://127.0.0.1:1", w.store, w.rig.clock);
  // The wording belongs to the HTTP client, so the test asks just for some error text.
  EXPECT_FALSE(run_awaitable(fetch_auth_profile(*gone, "t")).error().empty());
}

TEST(AuthCommands, SignInSignOutAndTheStoredEntries) {
  World w;
  EXPECT_EQ(w.reply("auth_user"), "null");
  EXPECT_EQ(w.reply("auth_state"), R"("loggedout")");

  w.service.script("POST", "/auth/apple/callback", Answer::json(200, tokens_body("acc", "ref", 77)));
  w.service.script("GET", "/auth/me", Answer::json(200, kProfile));
  EXPECT_EQ(w.reply("auth_apple", R"({"identityToken":"i"})"), kProfileReply);
  EXPECT_EQ(w.reply("auth_user"), kProfileReply);
  EXPECT_EQ(w.reply("auth_state"), R"("loggedin")");
  // The profile request is authorised with the access token that the callback has just returned.
  EXPECT_EQ(w.service.requests_to("GET", "/auth/me").at(0).header("Authorization"), "Bearer acc");
  EXPECT_EQ(w.entry("access_token"), "acc");
  EXPECT_EQ(w.entry("refresh_token"), "ref");
  EXPECT_EQ(w.entry("token_meta"), R"({"user_id":"u1","expires_at":77})");
  // Comparing the whole call list fixes the order of the writes: access token, refresh token, then
  // the metadata. The failure test further down relies on this order.
  EXPECT_EQ(w.store->calls(), (std::vector<std::string>{"set com.nimbet.desktop/access_token",
                                                        "set com.nimbet.desktop/refresh_token",
                                                        "set com.nimbet.desktop/token_meta"}));

  // Compared again after the logout, to show that signing out is local and sends the service
  // nothing.
  const auto requests = w.service.requests().size();
  // One removal that fails must neither fail the logout nor stop the remaining removals.
  w.store->fail("remove", "refresh_token", "locked");
  EXPECT_EQ(w.reply("auth_logout"), "null");
  EXPECT_EQ(w.reply("auth_user"), "null");
  EXPECT_EQ(w.reply("auth_state"), R"("loggedout")");
  EXPECT_EQ(w.entry("access_token"), std::nullopt);
  EXPECT_EQ(w.entry("token_meta"), std::nullopt);  // tried after the failing one
  EXPECT_EQ(w.service.requests().size(), requests);
  w.store->clear_failures();
  EXPECT_EQ(w.reply("auth_logout"), "null");  // nothing stored: still fine
}

TEST(AuthCommands, AFailedSignInKeepsTheEarlierOne) {
  World w;
  w.put_tokens("old-acc", "old-ref", 5);
  // The in-memory half of the earlier sign-in, matching the entries planted above.
  w.auth->set_user(UserProfile{"u0", "Old"});
  w.auth->set_status(AuthStatus::LoggedIn);
  const auto before = w.store->entries();
  const std::string user_before = w.reply("auth_user");

  // Refused verify; then a profile refused after a good verify; then a store that fails.
  w.service.script("POST", "/auth/phone/verify", Answer::json(400, "{}"));
  EXPECT_EQ(w.reply("auth_phone_verify", R"({"challengeId":"c","code":"1"})"),
            "error: Verification failed: 400 Bad Request");
  w.service.script("POST", "/auth/phone/verify", Answer::json(200, tokens_body("new-acc", "new-ref", 99, "u2")));
  // The verify succeeds but the profile is refused. Since the profile is fetched before anything
  // is stored, u2's tokens must leave no trace and the entries still equal the snapshot.
  w.service.script("GET", "/auth/me", Answer::json(401, "{}"));
  EXPECT_EQ(w.reply("auth_phone_verify", R"({"challengeId":"c","code":"1"})"),
            "error: Profile fetch failed: 401 Unauthorized");
  EXPECT_EQ(w.service.requests_to("GET", "/auth/me").at(0).header("Authorization"), "Bearer new-acc");
  EXPECT_EQ(w.store->entries(), before);

  w.service.script("POST", "/auth/email/verify", Answer::json(200, tokens_body("new-acc", "new-ref", 99, "u2")));
  w.service.script("GET", "/auth/me", Answer::json(200, kProfile));
  // Now both requests succeed and the second of the three writes fails, so the command returns the
  // store's error as it stands.
  w.store->fail("set", "refresh_token", "credential store: locked");
  EXPECT_EQ(w.reply("auth_email_verify", R"({"challengeId":"c","token":"t"})"), "error: credential store: locked");
  EXPECT_EQ(w.entry("access_token"), "new-acc");  // written before the failing step
  EXPECT_EQ(w.entry("refresh_token"), "old-ref");
  // User and status change after the writes have succeeded, so a store error leaves the earlier
  // user signed in as far as memory goes.
  EXPECT_EQ(w.reply("auth_user"), user_before);
  EXPECT_EQ(w.reply("auth_state"), R"("loggedin")");

  w.store->make_unavailable();
  w.service.script("POST", "/auth/email/verify", Answer::json(200, tokens_body("x", "y", 99)));
  w.service.script("GET", "/auth/me", Answer::json(200, kProfile));
  EXPECT_EQ(w.reply("auth_email_verify", R"({"challengeId":"c","token":"t"})"),
            "error: credential store unavailable: no Secret Service");
  // Logging out clears the in-memory state even when the store cannot be reached at all.
  EXPECT_EQ(w.reply("auth_logout"), "null");
  EXPECT_EQ(w.reply("auth_state"), R"("loggedout")");
}

// Covers the choice between using the stored access token, renewing it and reporting no sign-in. A
// row gives a renewal reply exactly when one request to the refresh route is expected.
TEST(TokenStore, LoadValidAccessToken) {
  struct Case {
    std::string name;
    std::optional<std::string> meta;  // none: nothing stored at all
    bool access = true, refresh = true;
    std::optional<Answer> renewal;  // a request is expected exactly when given
    std::string want;               // "none", "error: ...", or the token
  };
  // Lends its clock to the table. The rows are computed from this `now` but run in worlds of their
  // own, so every manual clock must start at the same time.
  World probe;
  const auto now = uint64_t(probe.now_s());
  auto meta = [](uint64_t at) { return token_meta_text({"u", at}); };
  // The margin is 60 seconds: with 61 left the stored token is returned untouched, with 60 left it
  // is renewed. A missing access token forces a renewal even with 600 seconds left. Unreadable
  // metadata is an error, not a reason to renew.
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, false, std::nullopt, "none"},
      {"meta without expires_at", R"({"user_id":"u"})", true, true, std::nullopt, "error: missing field `expires_at`"},
      {"meta with trailing text", meta(now + 600) + " x", true, true, std::nullopt, "error: trailing characters"},
      {"61 s left", meta(now + 61), true, true, std::nullopt, "acc"},
      {"60 s left", meta(now + 60), true, true, Answer::json(200, tokens_body("renewed", "r2", now + 3600)), "renewed"},
      {"expired long ago", meta(0), true, true, Answer::json(200, tokens_body("renewed", "r2", now + 3600)), "renewed"},
      {"unexpired, no access token", meta(now + 600), false, true,
       Answer::json(200, tokens_body("renewed", "r2", now + 3600)), "renewed"},
      {"renewal due, no refresh token", meta(0), true, false, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.meta) w.store->put(kService, "token_meta", *c.meta);
    if (c.access) w.store->put(kService, "access_token", "acc");
    if (c.refresh) w.store->put(kService, "refresh_token", "ref");
    if (c.renewal) w.service.script("POST", "/auth/refresh", *c.renewal);
    const auto before = w.store->entries();
    auto got = run_awaitable(w.auth->tokens().load_valid_access_token(w.service.base_url()));
    // There are two layers to unwrap: a failed result, a success holding no token (nobody is
    // signed in), and a success holding one.
    const std::string text = !got ? "error: " + got.error() : *got ? **got : "none";
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    const auto sent = w.service.requests_to("POST", "/auth/refresh");
    ASSERT_EQ(sent.size(), c.renewal ? 1u : 0u);
    if (c.renewal) {
      EXPECT_EQ(sent[0].body, R"({"refresh_token":"ref"})");
      EXPECT_FALSE(sent[0].header("Authorization"));
      // A renewal rotates the refresh token too, and the metadata takes its user from the reply:
      // the stored "u" becomes "u1".
      EXPECT_EQ(w.entry("refresh_token"), "r2");
      EXPECT_EQ(w.entry("token_meta"), token_meta_text({"u1", now + 3600}));
    } else {
      // Without a renewal the store is left alone, also when a renewal was due but there was no
      // refresh token to send.
      EXPECT_EQ(w.store->entries(), before);
    }
  }

  World w;
  // An unreachable store has to be an error; "none" would claim that nobody is signed in.
  w.store->make_unavailable("no bus");
  auto got = run_awaitable(w.auth->tokens().load_valid_access_token(w.service.base_url()));
  EXPECT_EQ(outcome(got), "credential store unavailable: no bus");
}

TEST(TokenStore, RenewalKeepsTheSignInUnlessRefused) {
  struct Case {
    std::optional<Answer> answer;  // none: nothing listening
    std::string want;              // "none", the new token, or the start of the error
    bool deleted;
  };
  // The statuses 400, 401 and 403 mean the refresh token itself is refused, so the result is
  // "none" and the entries are deleted. Throttling, server errors, a broken connection or an
  // incomplete 200 body say nothing about the token and must keep it.
  const Case cases[] = {
      {Answer::json(200, tokens_body("new", "r2", 9)), "new", false},
      {Answer::json(200, R"({"access_token":"new"})"), "missing field", false},
      {Answer::json(400, "{}"), "none", true},
      {Answer::json(401, "{}"), "none", true},
      {Answer::json(403, "{}"), "none", true},
      {Answer::json(429, "{}"), "Token refresh failed: 429 Too Many Requests", false},
      {Answer::json(500, "{}"), "Token refresh failed: 500 Internal Server Error", false},
      {Answer::json(503, "{}"), "Token refresh failed: 503 Service Unavailable", false},
      {Answer::close_without_reply(), "", false},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.want);
    w.put_tokens("acc", "ref", 0);
    const auto before = w.store->entries();
    w.service.script("POST", "/auth/refresh", *c.answer);
    auto got = run_awaitable(w.auth->tokens().refresh_auth_tokens(w.service.base_url(), "ref"));
    const std::string text = !got ? got.error() : *got ? **got : "none";
    // For the dropped connection `want` is empty, so any text matches; what that row really checks
    // is that the entries are unchanged.
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    if (c.deleted) {
      EXPECT_TRUE(w.store->entries().empty());
    } else if (text == "new") {
      EXPECT_EQ(w.entry("access_token"), "new");
    } else {
      EXPECT_EQ(w.store->entries(), before);
    }
  }
}

TEST(RestoreSignIn, SignsInSilentlyOrChangesNothing) {
  {
    World w;
    // An hour left is far beyond the 60-second margin, so the restore goes straight to the profile
    // and no refresh reply is scripted.
    w.put_tokens("acc", "ref", uint64_t(w.now_s()) + 3600);
    w.service.script("GET", "/auth/me", Answer::json(200, kProfile));
    run_awaitable(restore_sign_in(w.auth));
    EXPECT_EQ(w.reply("auth_state"), R"("loggedin")");
    EXPECT_EQ(w.reply("auth_user"), kProfileReply);
  }
  struct Case {
    std::string name;
    bool stored, unavailable;
    std::optional<Answer> refresh, me;
  } cases[] = {
      {"nothing stored", false, false, std::nullopt, std::nullopt},
      {"store unavailable", true, true, std::nullopt, std::nullopt},
      {"renewal refused", true, false, Answer::json(401, "{}"), std::nullopt},
      {"service down at renewal", true, false, Answer::json(503, "{}"), std::nullopt},
      {"profile refused", true, false, Answer::json(200, tokens_body("a2", "r2", 1)), Answer::json(401, "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Expiry 0 makes a renewal due, which is why the rows can fail at the renewal as well as at
    // the profile.
    if (c.stored) w.put_tokens("acc", "ref", 0);
    if (c.unavailable) w.store->make_unavailable();
    if (c.refresh) w.service.script("POST", "/auth/refresh", *c.refresh);
    if (c.me) w.service.script("GET", "/auth/me", *c.me);
    run_awaitable(restore_sign_in(w.auth));
    EXPECT_EQ(w.reply("auth_state"), R"("loggedout")");
    EXPECT_EQ(w.reply("auth_user"), "null");
    // A restore nobody asked for must fail quietly: no events reach the app.
    EXPECT_TRUE(w.rig.events.events().empty());
    if (c.name == "service down at renewal") {
      // An outage is not a refusal, so the token stays for a later attempt.
      EXPECT_EQ(w.entry("refresh_token"), "ref");
    }
  }
}

// ---- the account manager's refresh token ---------------------------------------------------

namespace {

// Runs the account manager on a temporary folder. `url` points the account code at the fake
// service while this object lives, and is declared after `service` because it needs the address.
struct AccountWorld {
  test::TempDir dir;
  FakeAccountService service;
  test::ScopedServiceUrl url{service.base_url()};
  ManualClock clock;
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();

  // Returns void because a failing ASSERT leaves the function with a plain return.
  void write_file(std::optional<std::string> refresh) {
    Persisted p;
    p.user_id = "1";
    p.device_uuid = "d";
    p.refresh_token = std::move(refresh);
    ASSERT_TRUE(save_account_file(dir.path(), p));
  }
  // Each call builds another manager from the same folder and store, which stands in for a restart
  // of the program.
  std::shared_ptr<AccountManager> manager() { return new_account_manager(dir.path(), clock, store); }
  std::string file() const { return *files::read_file(dir.path() / "account.json"); }
  std::optional<std::string> entry() const { return store->secret(kService, "account_refresh_token"); }
  // Runs one start with one renewal that replaces the stored token by "second", and returns the
  // access token.
  std::optional<std::string> refresh() {
    auto m = manager();
    service.script("POST", "/auth/refresh",
                   Answer::json(200, R"({"access_token":"a","refresh_token":"second","user_id":1})"));
    auto token = run_awaitable(valid_access_token(*m));
    // The access token is handed out without waiting for the store, so the entry and the file may
    // be checked only after this.
    run_awaitable(m->store_settled());
    return token;
  }
};

}  // namespace

TEST(AccountRefreshToken, MovesIntoTheStoreAndStaysOutOfTheFile) {
  AccountWorld w;
  w.write_file("first");
  EXPECT_EQ(w.refresh(), "a");
  EXPECT_EQ(w.service.requests_to("POST", "/auth/refresh").at(0).body, R"({"refresh_token":"first"})");
  EXPECT_EQ(w.entry(), "second");
  // The key stays in the file with a null value, and neither the old nor the rotated token may
  // appear anywhere in the text.
  EXPECT_NE(w.file().find(R"("refresh_token": null)"), std::string::npos) << w.file();
  EXPECT_EQ(w.file().find("first"), std::string::npos);
  EXPECT_EQ(w.file().find("second"), std::string::npos);

  // A later start reads the entry; signing out deletes it.
  auto m = w.manager();
  w.service.script("POST", "/auth/refresh",
                   Answer::json(200, R"({"access_token":"b","refresh_token":"third","user_id":1})"));
  EXPECT_EQ(run_awaitable(valid_access_token(*m)), "b");
  // The service keeps the requests of both managers, so index 1 is this start's renewal. It sends
  // the token from the store, since the file no longer has one.
  EXPECT_EQ(w.service.requests_to("POST", "/auth/refresh").at(1).body, R"({"refresh_token":"second"})");
  run_awaitable(m->store_settled());
  EXPECT_EQ(w.entry(), "third");
  // Resetting the persisted record is what signing out amounts to here; saving it must also remove
  // the store entry.
  ASSERT_TRUE(m->write_and_save([](AccountState& s) { s.persisted = Persisted{}; }));
  run_awaitable(m->store_settled());
  EXPECT_EQ(w.entry(), std::nullopt);
}

TEST(AccountRefreshToken, WithoutAStoreItStaysInTheFile) {
  AccountWorld w;
  w.store->make_unavailable();
  w.write_file("first");
  EXPECT_EQ(w.refresh(), "a");
  EXPECT_NE(w.file().find(R"("refresh_token": "second")"), std::string::npos) << w.file();
  // The file now carries a token, so its owner alone may read or write it.
  EXPECT_EQ(fs::status(w.dir.path() / "account.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The store reachable but refusing to set: the same.
  AccountWorld v;
  // Here the store can be reached and just the write fails, so the fallback to the file must not
  // depend on the store being unavailable.
  v.store->fail("set", "account_refresh_token", "credential store: locked");
  v.write_file("first");
  EXPECT_EQ(v.refresh(), "a");
  EXPECT_NE(v.file().find(R"("refresh_token": "second")"), std::string::npos) << v.file();
  EXPECT_EQ(v.entry(), std::nullopt);
}
