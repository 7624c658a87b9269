// The account commands through the command bridge, against the fake account service, with a
// real pairing store and account files in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account/account.h"
#include "account/account_login.h"
#include "account/account_profile.h"
#include "app/lib.h"
#include "ble/pairing.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/app_rig.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "program/command_table.h"

using namespace nimbet;
using namespace nimbet::account;
using namespace std::chrono_literals;
using test::Answer;
using test::FakeAccountService;
namespace fs = std::filesystem;

namespace {

// A file that can't be read comes back as "", so comparing two slurps cannot tell a missing file
// from an empty one.
std::string slurp(const fs::path& p) { return files::read_file(p).value_or(""); }

// Member order matters: url needs the running service, data and bridge need app, and now_s reads
// its clock. Destruction runs the other way round, so the bridge goes before the app it refers to
// and the service goes last.
struct Rig {
  FakeAccountService service;
  test::ScopedServiceUrl url{service.base_url()};
  test::AppRig app;
  fs::path data = app.app.data_dir();
  std::shared_ptr<AccountManager> account;
  std::shared_ptr<ble::PairingStore> pairing;
  app::CommandBridge bridge{app.app, program::command_table()};
  // Taken once, so token() builds its expiry from the same second throughout a test and
  // expectations can compare headers with a freshly made token.
  const int64_t now_s = app.clock.wall_ms() / 1000;

  // The record has to be on disk before the manager is built, because the file is how it reaches
  // the manager's state.
  explicit Rig(std::optional<Persisted> stored = std::nullopt) {
    if (stored) {
      EXPECT_TRUE(save_account_file(data, *stored));
    }
    // Built directly instead of through new_account_manager, which would allow 5 s to connect and
    // 15 s for a request.
    account = std::make_shared<AccountManager>(data, app.clock,
                                               net::ClientOptions{.connect_timeout = 1s, .request_timeout = 5s});
    pairing = ble::load_pairing_store(data);
    // The commands act on these same two objects, so a test can prepare state through them and
    // inspect it after a call.
    app.app.manage(account);
    app.app.manage(pairing);
  }
  // Folds both outcomes into one string, so a single comparison checks success and content
  // together. A command without a result gives "ok:null".
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = app::call_command(bridge, cmd, args);
    return r ? "ok:" + *r : "err:" + r.error();
  }
  std::string token(int64_t uid = 7) { return FakeAccountService::jwt(now_s + 3600, uid); }
  // Changes memory only; account.json is untouched. The expiry here is in milliseconds, while the
  // token itself carries seconds. With a token cached, a test needs no scripted /auth/refresh
  // answer.
  void cache_token() {
    account->write([&](AccountState& s) { s.access = AccessToken{token(), (now_s + 3600) * 1000}; });
  }
  // Memory and file are read separately because a failed save can leave them different.
  Persisted persisted() const { return account->read([](const AccountState& s) { return s.persisted; }); }
  Persisted on_disk() const { return load_account_file(data); }
  // A failing ASSERT_TRUE returns from this helper only; the calling test carries on.
  void give_secret() { ASSERT_TRUE(pairing->save_pairing_secret(ble::Secret{1, 2, 3})); }
  bool secret_files() const { return fs::exists(pairing->secret_path()); }
  // A successful sign-in by code as `user_id`.
  void script_login(int64_t user_id, std::string roster = R"({"devices":[]})") {
    // Scripts the answers in the order a sign-in asks for them: verify, register, roster. The
    // refresh token is derived from the id, so user -7 gets "r--7".
    service.script("POST", "/auth/otp/verify",
                   Answer::json(200, nlohmann::json{{"access_token", token(user_id)},
                                                    {"refresh_token", "r-" + std::to_string(user_id)},
                                                    {"user_id", user_id}}
                                         .dump()));
    service.script("POST", "/devices/register", Answer::json(200, R"({"device_uuid":"dev-1"})"));
    service.script("GET", "/devices/roster", Answer::json(200, std::move(roster)));
  }
};

// The values differ from those script_login hands out (dev-0 against dev-1, r-0 against r-7), so a
// test can tell kept fields from replaced ones. The roster stays empty and has_ios false.
Persisted signed_in(std::string user_id) {
  Persisted p;
  p.user_id = std::move(user_id);
  p.device_uuid = "dev-0";
  p.refresh_token = "r-0";
  p.display_name = "old name";
  p.avatar_url = "https://a.b/old.png";
  return p;
}

}  // namespace

// Neither a body that isn't JSON nor an empty one spoils a 2xx answer, and the toast text in the
// 429 body does not reach the error message.
TEST(AccountLogin, CodeRequestSendsTheTargetAndJudgesOnlyTheStatus) {
  Rig rig;
  rig.service.script("POST", "/auth/otp/request", Answer::text(200, "not json"));
  rig.service.script("POST", "/auth/otp/request", Answer::json(204, ""));
  rig.service.script("POST", "/auth/otp/request", Answer::json(429, R"({"toast":"slow down"})"));
  EXPECT_EQ(rig.call("account_login_request", R"({"target":"a@b.c"})"), "ok:null");
  EXPECT_EQ(rig.call("account_login_request", R"({"target":"a@b.c","retryCount":3})"), "ok:null");
  // A null retryCount passes argument parsing: the request is sent and fails on its status alone.
  EXPECT_EQ(rig.call("account_login_request", R"({"target":"a@b.c","retryCount":null})"),
            "err:otp request failed: HTTP 429 Too Many Requests");
  auto sent = rig.service.requests_to("POST", "/auth/otp/request");
  ASSERT_EQ(sent.size(), 3u);
  // The camelCase argument goes out as retry_count, and leaving it out sends 0.
  EXPECT_EQ(sent[0].body, R"({"retry_count":0,"target":"a@b.c"})");
  EXPECT_EQ(sent[1].body, R"({"retry_count":3,"target":"a@b.c"})");
  for (const auto& r : sent) EXPECT_FALSE(r.header("Authorization"));
  ::setenv("NT_SERVER_URL", "http://127.0.0.1:1", 1);
  // The manager already exists when the address changes, so the address is looked up for each
  // request. A failure without any HTTP status reads "otp request: ", not "otp request failed: ".
  EXPECT_TRUE(rig.call("account_login_request", R"({"target":"a@b.c"})").starts_with("err:otp request: "));
}

TEST(AccountLogin, VerifyRegistersTheDeviceAndStoresTheSignIn) {
  Rig rig;
  log::Capture cap;
  // Both entries name device "p", so the later key, k2, is the one the roster map must keep.
  rig.script_login(-7, R"({"devices":[{"device_uuid":"p","platform":"iOS","public_key":"k1"},)"
                       R"({"device_uuid":"p","platform":"ios","public_key":"k2"}]})");
  EXPECT_EQ(rig.call("account_login_verify", R"({"target":"a@b.c","code":"123456"})"),
            R"(ok:{"bound":true,"device_uuid":"dev-1"})");
  auto verify = rig.service.requests_to("POST", "/auth/otp/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].body, R"({"code":"123456","target":"a@b.c"})");
  auto reg = rig.service.requests_to("POST", "/devices/register");
  ASSERT_EQ(reg.size(), 1u);
  // Registration is authorised with the token verify has just returned, before the sign-in is
  // stored.
  EXPECT_EQ(reg[0].header("Authorization"), "Bearer " + rig.token(-7));
  const auto body = nlohmann::json::parse(reg[0].body);
  EXPECT_EQ(body["platform"], "pc");
  EXPECT_EQ(body["public_key"], public_key_text(account_device_public_key(*rig.account)));
  EXPECT_EQ(rig.service.requests_to("GET", "/devices/roster").at(0).header("Authorization"),
            "Bearer " + rig.token(-7));

  const Persisted p = rig.on_disk();
  EXPECT_EQ(p, rig.persisted());
  // The service sends the id as a JSON number; it is stored as text, sign included.
  EXPECT_EQ(p.user_id, "-7");
  EXPECT_EQ(p.device_uuid, "dev-1");
  EXPECT_EQ(p.refresh_token, "r--7");
  EXPECT_EQ(p.roster, (std::map<std::string, std::string>{{"p", "k2"}}));
  EXPECT_TRUE(p.has_ios);
  EXPECT_EQ(rig.account->read([](const AccountState& s) { return s.access->token; }), rig.token(-7));
  // The whole list is compared, so an extra line under this log target, such as one showing a
  // token, would fail the test.
  EXPECT_EQ(cap.texts("app_lib::account"), std::vector<std::string>{"[NT_TRACE][account:login] device_uuid=dev-1"});
}

// Nothing may be stored until registration has succeeded. Each case starts signed in as account 7
// with a pairing secret, breaks one step, and then checks the file, the memory, the secret and
// that no roster was requested.
TEST(AccountLogin, FailedStepsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> script;
    std::string reply;  // expected, or a prefix ending in "…"
  };
  // User 8 differs from the stored 7, so a sign-in stored too early would show in the file and
  // also cost the pairing secret.
  const std::string login = nlohmann::json{{"access_token", "t"}, {"refresh_token", "r"}, {"user_id", 8}}.dump();
  // Some refusals carry a usable body: the 500 has a full login and the 409 a device_uuid. Status
  // must therefore be judged before content. A good status is not enough either, as the 201 with
  // an empty device_uuid shows.
  std::vector<Case> cases = {
      {"verify 400", {{"/auth/otp/verify", Answer::json(400, "{}")}}, "err:验证码错误或已过期"},
      {"verify 500", {{"/auth/otp/verify", Answer::json(500, login)}}, "err:验证码错误或已过期"},
      {"register refused",
       {{"/auth/otp/verify", Answer::json(200, login)}, {"/devices/register", Answer::json(403, R"({"error":"x"})")}},
       "err:device register failed: HTTP 403 Forbidden"},
      {"register refused yet naming a device",
       {{"/auth/otp/verify", Answer::json(200, login)}, {"/devices/register", Answer::json(409, R"({"device_uuid":"d"})")}},
       "err:device register failed: HTTP 409 Conflict"},
      {"register without a device",
       {{"/auth/otp/verify", Answer::json(200, login)}, {"/devices/register", Answer::json(200, R"({"error":"x"})")}},
       "err:missing field `device_uuid`…"},
      {"register with an empty device",
       {{"/auth/otp/verify", Answer::json(200, login)}, {"/devices/register", Answer::json(201, R"({"device_uuid":""})")}},
       "err:device register failed: no device_uuid"},
      {"register cut", {{"/auth/otp/verify", Answer::json(200, login)}, {"/devices/register", Answer::close_without_reply()}},
       "err:device register: …"},
  };
  // Not const, because the scripted answers are moved into the service; each case can run only
  // once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(signed_in("7"));
    rig.give_secret();
    for (auto& [path, answer] : c.script) rig.service.script("POST", path, std::move(answer));
    // Raw bytes are kept, so even rewriting the same record in another layout would be noticed.
    const std::string before = slurp(rig.data / "account.json");
    const std::string reply = rig.call("account_login_verify", R"({"target":"a@b.c","code":"1"})");
    // The ellipsis takes three bytes in UTF-8, hence the 3. "err:device register: …" is thus
    // matched by its start, leaving the transport's own wording open.
    if (c.reply.ends_with("…")) EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 3))) << reply;
    else EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(slurp(rig.data / "account.json"), before);
    EXPECT_EQ(rig.persisted(), signed_in("7"));
    EXPECT_TRUE(rig.secret_files());
    EXPECT_TRUE(rig.service.requests_to("GET", "/devices/roster").empty());
  }
}

// The roster is optional to a sign-in: its failure still ends in bound:true. The 500 carries a
// well-formed list, so it is the status that makes it unusable.
TEST(AccountLogin, ABadRosterLeavesItEmpty) {
  Rig rig;
  rig.service.script("POST", "/auth/otp/verify",
                     Answer::json(200, nlohmann::json{{"access_token", "t"}, {"refresh_token", "r"}, {"user_id", 7}}.dump()));
  rig.service.script("POST", "/devices/register", Answer::json(201, R"({"device_uuid":"d"})"));
  rig.service.script("GET", "/devices/roster", Answer::json(500, R"({"devices":[]})"));
  EXPECT_EQ(rig.call("account_login_verify", R"({"target":"a","code":"1"})"), R"(ok:{"bound":true,"device_uuid":"d"})");
  EXPECT_TRUE(rig.persisted().roster.empty());
  EXPECT_FALSE(rig.persisted().has_ios);
}

// Pairing belongs to an account. It survives a first sign-in (none -> 7) and a repeated one (7 ->
// 7), and is dropped on 7 -> 8, where secret file, loaded secret, pending code and owner file all
// have to go.
TEST(AccountLogin, AChangeOfAccountClearsThePairingAndTheOldProfile) {
  struct Case {
    std::optional<std::string> before;
    int64_t after;
    bool pairing_kept;
  };
  for (const auto& c : {Case{std::nullopt, 7, true}, Case{"7", 7, true}, Case{"7", 8, false}}) {
    SCOPED_TRACE(c.before.value_or("none") + " -> " + std::to_string(c.after));
    Rig rig(c.before ? std::optional(signed_in(*c.before)) : std::nullopt);
    rig.give_secret();
    // The recorded owner matches the account signed in beforehand, so only the sign-in itself can
    // introduce a difference.
    ASSERT_TRUE(rig.pairing->write_secret_owner(c.before));
    rig.pairing->set_pending_code("123456");
    rig.script_login(c.after);
    EXPECT_EQ(rig.call("account_login_verify", R"({"target":"a","code":"1"})"), R"(ok:{"bound":true,"device_uuid":"dev-1"})");
    EXPECT_EQ(rig.secret_files(), c.pairing_kept);
    EXPECT_EQ(rig.pairing->pairing_secret().has_value(), c.pairing_kept);
    EXPECT_EQ(rig.pairing->pending_code().has_value(), c.pairing_kept);
    // Fails only when the pairing was dropped and its owner file remains; the cases that keep the
    // pairing demand nothing of that file.
    EXPECT_FALSE(fs::exists(rig.pairing->owner_path()) && !c.pairing_kept);
    // The name belongs to account 7 alone.
    EXPECT_EQ(rig.on_disk().display_name.has_value(), c.before == std::to_string(c.after));
  }

  // The secret file cannot be removed: the sign-in is saved, the pending pairing stays.
  Rig rig(signed_in("7"));
  // A directory with something in it stands at the secret's path, which a plain file removal
  // cannot delete, whatever the user's permissions.
  fs::create_directories(rig.pairing->secret_path() / "x");
  rig.pairing->set_pending_code("123456");
  rig.script_login(8);
  const std::string reply = rig.call("account_login_verify", R"({"target":"a","code":"1"})");
  // An error here does not mean the sign-in was undone: account 8 is already on disk when clearing
  // the pairing fails.
  EXPECT_TRUE(reply.starts_with("err:clear pairing: io: ")) << reply;
  EXPECT_EQ(rig.on_disk().user_id, "8");
  EXPECT_EQ(rig.pairing->pending_code(), "123456");
}

// A start stores the code it receives and each poll asks about that code until one answer both
// says "consumed" and names a device. Every other answer has to leave account, secret and pending
// code as they are.
TEST(AccountBind, StartThenPollUntilThePhoneTakesTheCode) {
  Rig rig(signed_in("7"));
  rig.give_secret();
  log::Capture cap;
  // Contains characters with a meaning in a URL path or in JSON, so missing escaping in the poll
  // address or the QR text would show.
  const std::string code = R"(ab/c?d#e"\)";
  // The first code is replaced by the second start; all the polls below must ask for the second
  // one.
  rig.service.script("POST", "/bind/code", Answer::json(200, R"({"code":"old","nonce":"n","fingerprint":"F0"})"));
  rig.service.script("POST", "/bind/code",
                     Answer::json(200, nlohmann::json{{"code", code}, {"nonce", "n"}, {"fingerprint", "F1"}}.dump()));
  rig.service.script("POST", "/bind/code", Answer::json(200, R"({"code":"x","fingerprint":"F2"})"));
  ASSERT_TRUE(rig.call("account_bind_start").starts_with("ok:"));
  const std::string started = rig.call("account_bind_start");
  // substr(3) drops "ok:". The ordered parser keeps members as they were sent, which lets the key
  // order be checked.
  const auto reply = nlohmann::ordered_json::parse(started.substr(3));
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "fingerprint", "qr_payload"}));
  EXPECT_EQ(reply["code"], code);
  // qr_payload is a string that itself holds JSON, so it is parsed a second time. Comparing it
  // with its own dump then shows it is compact, with code before fp.
  const auto qr = nlohmann::ordered_json::parse(reply["qr_payload"].get<std::string>());
  EXPECT_EQ(qr.dump(), nlohmann::ordered_json({{"code", code}, {"fp", "F1"}}).dump());
  EXPECT_EQ(reply["qr_payload"].get<std::string>(), qr.dump());
  // No nonce: refused, and the pending code stays.
  EXPECT_TRUE(rig.call("account_bind_start").starts_with("err:missing field `nonce`"));

  auto bind = rig.service.requests_to("POST", "/bind/code");
  EXPECT_EQ(bind[0].body,
            R"({"desktop_public_key":")" + public_key_text(account_device_public_key(*rig.account)) + R"("})");
  EXPECT_FALSE(bind[0].header("Authorization"));
  // The log may identify a binding by its fingerprint, but must not contain the code.
  for (const auto& text : cap.texts("app_lib::account")) EXPECT_EQ(text.find(code), std::string::npos);
  EXPECT_EQ(cap.texts("app_lib::account")[1], "[NT_TRACE][account:bind_start] fp=F1");

  // The code as one encoded segment: / becomes %2F, ? %3F, # %23, the quote %22 and the backslash
  // %5C.
  const std::string path = "/bind/code/ab%2Fc%3Fd%23e%22%5C";
  rig.service.script("GET", path, Answer::json(200, R"({"status":"pending"})"));
  // Status is compared with exact case, so "Consumed" counts as not yet taken and the poll reports
  // bound:false.
  rig.service.script("GET", path, Answer::json(200, R"({"status":"Consumed"})"));
  rig.service.script("GET", path, Answer::json(404, ""));
  rig.service.script("GET", path, Answer::json(200, R"({"status":"consumed","device_uuid":""})"));
  rig.service.script("GET", path, Answer::json(200, R"({"device_uuid":"x"})"));
  // The reply has no user_id and no refresh_token: the account must come from the access token,
  // and the old refresh token must not outlive the change.
  rig.service.script("GET", path,
                     Answer::json(200, nlohmann::json{{"status", "consumed"},
                                                      {"device_uuid", "dev-9"},
                                                      {"access_token", rig.token(9)},
                                                      {"roster", {{{"device_uuid", "p"}, {"platform", "ios"}, {"public_key", "k"}}}}}
                                           .dump()));
  EXPECT_EQ(rig.call("account_bind_poll"), R"(ok:{"bound":false,"device_uuid":null})");
  EXPECT_EQ(rig.call("account_bind_poll"), R"(ok:{"bound":false,"device_uuid":null})");
  EXPECT_EQ(rig.call("account_bind_poll"), "err:bind poll failed: HTTP 404 Not Found");
  EXPECT_EQ(rig.call("account_bind_poll"), "err:bind poll failed: consumed without device_uuid");
  EXPECT_TRUE(rig.call("account_bind_poll").starts_with("err:missing field `status`"));
  // Five polls, three of them errors, have changed nothing, and the sixth still finds the pending
  // code.
  EXPECT_EQ(rig.persisted(), signed_in("7"));
  EXPECT_TRUE(rig.secret_files());
  EXPECT_EQ(rig.call("account_bind_poll"), R"(ok:{"bound":true,"device_uuid":"dev-9"})");
  // With an unencoded code the ? would begin a query and the path would end at /bind/code/ab/c.
  // Such a request is reported with its full target.
  for (const auto& r : rig.service.requests_to("GET", "/bind/code/ab/c")) ADD_FAILURE() << r.target;
  EXPECT_EQ(rig.service.requests_to("GET", path).size(), 6u);

  const Persisted p = rig.on_disk();
  EXPECT_EQ(p.user_id, "9");  // from the token's uid
  EXPECT_EQ(p.device_uuid, "dev-9");
  EXPECT_EQ(p.refresh_token, std::nullopt);  // the old one is dropped
  EXPECT_EQ(p.roster, (std::map<std::string, std::string>{{"p", "k"}}));
  // The roster received here lists an ios phone, yet has_ios stays false on this route.
  EXPECT_FALSE(p.has_ios);
  EXPECT_FALSE(p.display_name);
  EXPECT_FALSE(rig.secret_files());  // account 7 -> 9
  EXPECT_EQ(cap.texts("app_lib::account").back(), "[NT_TRACE][account:bound] device_uuid=dev-9");
  // The successful poll used up the pending code, so another one needs a new start.
  EXPECT_EQ(rig.call("account_bind_poll"), "err:no pending bind code");
}

TEST(AccountBind, PathSegmentsAreEncoded) {
  EXPECT_EQ(path_segment("ab/c?d#e"), "ab%2Fc%3Fd%23e");
  EXPECT_EQ(path_segment("AB12cd-._~"), "AB12cd-._~");
  // A segment of only one or two dots would count as a step within the path, so its dots are
  // encoded. In "../x" the encoded slash already makes the whole an ordinary name, and the dots
  // stay.
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("../x"), "..%2Fx");
  // Encoding works on UTF-8 bytes, so one letter becomes two escapes.
  EXPECT_EQ(path_segment("é"), "%C3%A9");
}

TEST(AccountStatus, SignedOutBoundAndUnbound) {
  {
    Rig rig;
    EXPECT_EQ(rig.call("account_status"), R"(ok:{"avatar_url":null,"bound":false,"device_uuid":null,"nickname":null})");
    EXPECT_TRUE(rig.service.requests().empty());
  }
  // No token is cached, so the status call has to refresh first and then send the new token to
  // /me.
  Rig rig(signed_in("7"));
  rig.service.script("POST", "/auth/refresh",
                     Answer::json(200, nlohmann::json{{"access_token", rig.token()}, {"refresh_token", "r-1"}, {"user_id", 7}}.dump()));
  // The reply leaves out avatar_url, which clears the stored old address instead of keeping it.
  rig.service.script("GET", "/me", Answer::json(200, R"({"user_id":7,"display_name":"Neo"})"));
  EXPECT_EQ(rig.call("account_status"), R"(ok:{"avatar_url":null,"bound":true,"device_uuid":"dev-0","nickname":"Neo"})");
  EXPECT_EQ(rig.service.requests_to("GET", "/me").at(0).header("Authorization"), "Bearer " + rig.token());
  EXPECT_EQ(rig.on_disk().display_name, "Neo");
  EXPECT_FALSE(rig.on_disk().avatar_url);
  // Unreachable: the stored pair.
  ::setenv("NT_SERVER_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(rig.call("account_status"), R"(ok:{"avatar_url":null,"bound":true,"device_uuid":"dev-0","nickname":"Neo"})");

  rig.give_secret();
  rig.pairing->set_pending_code("123456");
  // The device key belongs to the installation and not to the account, so unbinding must leave its
  // bytes alone.
  const auto key = slurp(rig.data / "device_key.bin");
  EXPECT_EQ(rig.call("account_unbind"), "ok:null");
  // A missing file also loads as an empty record, so this holds whether the file was emptied or
  // removed.
  EXPECT_EQ(rig.on_disk(), Persisted{});
  EXPECT_EQ(rig.persisted(), Persisted{});
  EXPECT_FALSE(rig.account->read([](const AccountState& s) { return s.access.has_value(); }));
  EXPECT_FALSE(rig.secret_files());
  EXPECT_FALSE(rig.pairing->pending_code());
  EXPECT_EQ(slurp(rig.data / "device_key.bin"), key);
  EXPECT_EQ(rig.call("account_unbind"), "ok:null");
  EXPECT_EQ(rig.call("account_bind_poll"), "err:no pending bind code");
}

// A failing step must not stop the others. With the secret stuck, the account file is still
// emptied; with the account file stuck, memory and secret are still cleared.
TEST(AccountStatus, UnbindFailuresAreReportedAndTheMemoryIsEmptiedAnyway) {
  {
    Rig rig(signed_in("7"));
    fs::create_directories(rig.pairing->secret_path() / "x");
    const std::string reply = rig.call("account_unbind");
    EXPECT_TRUE(reply.starts_with("err:clear pairing: io: ")) << reply;
    EXPECT_EQ(rig.on_disk(), Persisted{});
    fs::remove_all(rig.pairing->secret_path());
    EXPECT_EQ(rig.call("account_unbind"), "ok:null");  // tried again
  }
  Rig rig(signed_in("7"));
  rig.give_secret();
  // The file has to go before a directory can take its name. That directory is not empty, so the
  // save cannot replace it.
  fs::remove(rig.data / "account.json");
  fs::create_directories(rig.data / "account.json" / "x");
  const std::string reply = rig.call("account_unbind");
  EXPECT_TRUE(reply.starts_with("err:save account: ")) << reply;
  EXPECT_EQ(rig.persisted(), Persisted{});
  EXPECT_FALSE(rig.secret_files());
}

TEST(AccountProfile, NicknameChanges) {
  {
    Rig rig;
    EXPECT_EQ(rig.call("account_set_profile", R"({"nickname":"x"})"), "err:未登录");
    EXPECT_TRUE(rig.service.requests().empty());
  }
  Rig rig(signed_in("7"));
  rig.cache_token();
  rig.service.script("POST", "/me", Answer::json(200, "{}"));
  rig.service.script("POST", "/me", Answer::json(401, "{}"));
  EXPECT_EQ(rig.call("account_set_profile", R"({"nickname":"\u3000 Neo \n"})"), "ok:null");
  EXPECT_EQ(rig.on_disk().display_name, "Neo");
  // The blank name is trimmed to "" and still sent, as sent[1] shows. The length message follows
  // from the refused request, even though the status is 401.
  EXPECT_EQ(rig.call("account_set_profile", R"({"nickname":"  "})"), "err:昵称需为 1-24 个字符");
  auto sent = rig.service.requests_to("POST", "/me");
  EXPECT_EQ(sent[0].body, R"({"display_name":"Neo"})");
  EXPECT_EQ(sent[1].body, R"({"display_name":""})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + rig.token());
  EXPECT_EQ(rig.on_disk().display_name, "Neo");
}

// An upload asks for a credential, PUTs the image to the address received, then confirms the key.
// The calls below fail at the first, second and third step in turn before one succeeds.
TEST(AccountProfile, AvatarUploadRunsItsStepsInOrder) {
  {
    Rig rig;
    EXPECT_EQ(rig.call("account_upload_avatar", R"({"bytes":[1],"contentType":"image/png"})"), "err:未登录");
  }
  Rig rig(signed_in("7"));
  rig.cache_token();
  // Each element must be a whole number that fits a byte: 256 is one too large, 1.5 is a fraction,
  // and a string is no array at all.
  for (const char* bad : {"[256]", "[1.5]", R"("x")"}) {
    const std::string reply =
        rig.call("account_upload_avatar", std::string(R"({"contentType":"image/png","bytes":)") + bad + "}");
    EXPECT_TRUE(reply.starts_with("err:invalid args `bytes` for command `account_upload_avatar`: ")) << reply;
  }
  auto image_args = [](std::size_t n) {
    nlohmann::json bytes = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(i % 256);
    return nlohmann::json{{"bytes", bytes}, {"contentType", "image/png"}}.dump();
  };
  // One byte over the limit is refused before any request is sent; exactly kMaxAvatarBytes passes
  // further down.
  EXPECT_EQ(rig.call("account_upload_avatar", image_args(kMaxAvatarBytes + 1)), "err:图片太大(最大 2MB)");
  EXPECT_TRUE(rig.service.requests().empty());

  const std::string target = nlohmann::json{{"put_url", rig.service.url("/storage/a?sig=1")}, {"key", "k1"}}.dump();
  const std::string avatar = rig.service.url("/cdn/a.png");
  // Answers for a path are used in order, and a failed step ends its call. Four calls therefore
  // need four credentials, three PUT answers and two confirmations.
  rig.service.script("POST", "/upload/credential", Answer::json(403, "{}"));
  rig.service.script("POST", "/upload/credential", Answer::json(200, target));
  rig.service.script("PUT", "/storage/a", Answer::json(403, "{}"));
  rig.service.script("POST", "/upload/credential", Answer::json(200, target));
  rig.service.script("PUT", "/storage/a", Answer::json(200, ""));
  rig.service.script("POST", "/avatar/confirm", Answer::json(422, "{}"));
  rig.service.script("POST", "/upload/credential", Answer::json(200, target));
  rig.service.script("PUT", "/storage/a", Answer::json(200, ""));
  rig.service.script("POST", "/avatar/confirm", Answer::json(200, nlohmann::json{{"avatar_url", avatar}}.dump()));
  EXPECT_EQ(rig.call("account_upload_avatar", image_args(3)), "err:获取上传凭证失败: HTTP 403 Forbidden");
  EXPECT_EQ(rig.call("account_upload_avatar", image_args(3)), "err:上传失败: HTTP 403 Forbidden");
  EXPECT_EQ(rig.call("account_upload_avatar", image_args(3)), "err:确认失败(图片校验未通过?)");
  EXPECT_EQ(rig.persisted(), signed_in("7"));
  log::Capture cap;
  EXPECT_EQ(rig.call("account_upload_avatar", image_args(kMaxAvatarBytes)), "ok:\"" + avatar + "\"");

  auto cred = rig.service.requests_to("POST", "/upload/credential");
  EXPECT_EQ(cred.back().body, R"({"content_type":"image/png","kind":"avatar"})");
  EXPECT_EQ(cred.back().header("Authorization"), "Bearer " + rig.token());
  auto put = rig.service.requests_to("PUT", "/storage/a").back();
  EXPECT_EQ(put.target, "/storage/a?sig=1");
  EXPECT_EQ(put.header("Content-Type"), "image/png");
  // The upload goes to an address taken from the credential reply, without the account's token.
  EXPECT_FALSE(put.header("Authorization"));
  ASSERT_EQ(put.body.size(), kMaxAvatarBytes);
  // Byte i was made as i % 256, so byte 255 is 255. The cast is needed because char may be signed
  // and would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(put.body[255]), 255);
  EXPECT_EQ(rig.service.requests_to("POST", "/avatar/confirm").back().body, R"({"key":"k1"})");
  EXPECT_EQ(rig.on_disk().avatar_url, avatar);
  EXPECT_EQ(cap.texts("app_lib::account"), std::vector<std::string>{"[NT_TRACE][account:avatar] uploaded " + avatar});

  // The uploaded image is served from the cache, without a request.
  const auto before = rig.service.requests().size();
  EXPECT_EQ(rig.call("avatar_cached_path", nlohmann::json{{"url", avatar}}.dump()),
            "ok:\"" + avatar_cache_path(rig.data, avatar).string() + "\"");
  EXPECT_EQ(slurp(avatar_cache_path(rig.data, avatar)), put.body);
  EXPECT_EQ(rig.service.requests().size(), before);
}

TEST(AccountProfile, AvatarCacheFetchesOnlyWebAddressesOfBoundedSize) {
  Rig rig;
  auto cached = [&](const std::string& url) { return rig.call("avatar_cached_path", nlohmann::json{{"url", url}}.dump()); };
  // The name is pinned because files already cached are found only while the same address gives
  // the same name.
  EXPECT_EQ(avatar_cache_path(rig.data, "https://a.b/c?d").filename(),
            "ed31a46385bc8761184c45d7f60b5f5f3567f3965633fc2bcd5ea6e74f727ca0");
  EXPECT_NE(avatar_cache_path(rig.data, "https://a.b/c?d"), avatar_cache_path(rig.data, "https://a.b/c/d"));

  for (const char* url : {"", "  "}) EXPECT_EQ(cached(url), "err:empty url");
  for (const char* url : {"file:///etc/passwd", "ftp://x/y"}) EXPECT_EQ(cached(url), "err:unsupported url scheme");
  // The redirect is not followed, so a Location cannot lead to a scheme that the check on the url
  // itself refuses.
  rig.service.script("GET", "/redirect", Answer{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  rig.service.script("GET", "/big", Answer::text(200, std::string(kMaxAvatarBytes + 1, 'x'), "image/png"));
  // The first answer for /cut breaks off and must not be cached as an image; the second one serves
  // the retry below.
  rig.service.script("GET", "/cut", Answer::cut(200, std::string(100, 'x'), 10));
  rig.service.script("GET", "/cut", Answer::text(200, "whole", "image/png"));
  rig.service.script("GET", "/gone", Answer::json(404, ""));
  EXPECT_TRUE(cached(rig.service.url("/redirect")).starts_with("err:HTTP 302"));
  EXPECT_EQ(cached(rig.service.url("/big")), "err:avatar too large");
  EXPECT_TRUE(cached(rig.service.url("/cut")).starts_with("err:"));
  EXPECT_EQ(cached(rig.service.url("/gone")), "err:HTTP 404 Not Found");
  // The failures may or may not have created the folder, but none may leave a file in it.
  EXPECT_TRUE(!fs::exists(rig.data / kAvatarCacheDir) || fs::is_empty(rig.data / kAvatarCacheDir));

  const std::string url = rig.service.url("/cut");
  // A failed fetch is not remembered: the same address is requested again and now cached.
  EXPECT_EQ(cached(url), "ok:\"" + avatar_cache_path(rig.data, url).string() + "\"");
  EXPECT_EQ(slurp(avatar_cache_path(rig.data, url)), "whole");
  EXPECT_FALSE(rig.service.requests_to("GET", "/cut").at(1).header("Authorization"));
  // One entry in all, so no partial or temporary file lies beside the image.
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.data / kAvatarCacheDir), fs::directory_iterator{}), 1);
}

// The first three replies are unusable: a 500, a user_id that is a string, and a body that breaks
// off. Each must return the stored pair and leave the whole record unchanged.
TEST(AccountProfile, RefreshKeepsTheStoredPairUnlessTheReplyIsGood) {
  Rig rig(signed_in("7"));
  rig.cache_token();
  rig.service.script("GET", "/me", Answer::json(500, R"({"user_id":7})"));
  rig.service.script("GET", "/me", Answer::json(200, R"({"user_id":"42","display_name":"x"})"));
  rig.service.script("GET", "/me", Answer::cut(200, R"({"user_id":42})", 3));
  rig.service.script("GET", "/me", Answer::json(200, R"({"user_id":42,"display_name":"N","avatar_url":null})"));
  const ProfilePair stored{"old name", "https://a.b/old.png"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::run_awaitable(refresh_account_profile(*rig.account)), stored);
    EXPECT_EQ(rig.on_disk(), signed_in("7"));
  }
  // An explicit null clears the avatar, and the user_id from the reply replaces the stored 7.
  EXPECT_EQ(test::run_awaitable(refresh_account_profile(*rig.account)), (ProfilePair{"N", std::nullopt}));
  EXPECT_EQ(rig.on_disk().user_id, "42");
  EXPECT_EQ(rig.on_disk().avatar_url, std::nullopt);
}
