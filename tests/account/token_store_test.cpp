// The account's refresh token in the credential store: no store call holds the account (or
// quitting) back, no token is lost to a store that has not taken it yet, and a store that comes
// up (or is unlocked) after the program still gives the token.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "account/account.h"
#include "account/account_login.h"
#include "account/credential_worker.h"
#include "app/lib.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/app_rig.h"
#include "fakes/fake_account_service.h"
#include "fakes/manual_timer.h"
#include "fakes/run_awaitable.h"
#include "platform/fake/fake_credential_store.h"
#include "program/command_table.h"

using namespace nimbet;
using namespace nimbet::account;
using namespace std::chrono_literals;
using test::Answer;
using test::FakeAccountService;
using test::run_awaitable;
namespace fs = std::filesystem;

namespace {

const std::string kService(kCredentialService);
const std::string kEntry(kAccountRefreshTokenEntry);

// A bound desktop (user 7) whose account.json holds `file_token`, with the fake service, the
// fake store and the account commands through the bridge.
struct StoreRig {
  FakeAccountService service;
  test::ScopedServiceUrl url{service.base_url()};
  test::AppRig app;
  fs::path data = app.app.data_dir();
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<AccountManager> account;
  app::CommandBridge bridge{app.app, program::command_table()};
  const int64_t now_s = app.clock.wall_ms() / 1000;

  explicit StoreRig(std::optional<std::string> file_token = std::nullopt) {
    Persisted p;
    p.user_id = "7";
    p.device_uuid = "d-0";
    p.display_name = "old";
    p.refresh_token = std::move(file_token);
    EXPECT_TRUE(save_account_file(data, p));
  }
  // Builds the manager and waits for its first turn with the store.
  void start() {
    account = new_account_manager(data, app.clock, store);
    app.app.manage(account);
    settle();
  }
  void settle() { run_awaitable(account->store_settled()); }
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = app::call_command(bridge, cmd, args);
    return r ? "ok:" + *r : "err:" + r.error();
  }
  std::string access(int64_t uid = 7) { return FakeAccountService::jwt(now_s + 3600, uid); }
  void script_refresh(const std::string& refresh) {
    service.script("POST", "/auth/refresh",
                   Answer::json(200, nlohmann::json{{"access_token", access()}, {"refresh_token", refresh}, {"user_id", 7}}
                                         .dump()));
  }
  std::optional<std::string> entry() const { return store->secret(kService, kEntry); }
  std::optional<std::string> in_memory() const {
    return account->read([](const AccountState& s) { return s.persisted.refresh_token; });
  }
  std::optional<std::string> in_file() const { return load_account_file(data).refresh_token; }
};

// Lets a held store go, also when an assertion ends the test early.
struct Release {
  platform::FakeCredentialStore& store;
  ~Release() { store.release(); }
};

bool ready(const auto& future) { return future.wait_for(5s) == std::future_status::ready; }

}  // namespace

TEST(AccountTokenStore, AHangingStoreCallHoldsNoReaderBack) {
  StoreRig r;
  r.store->put(kService, kEntry, "r-1");
  r.start();
  ASSERT_EQ(r.in_memory(), "r-1");
  r.script_refresh("r-2");
  r.service.script("GET", "/me", Answer::json(200, R"({"user_id":7,"display_name":"Ann"})"));
  r.service.script("POST", "/me", Answer::json(200, "{}"));

  std::future<std::optional<std::string>> refreshed, user;
  std::future<std::string> status, profile;
  Release release{*r.store};
  r.store->hold();  // an unlock prompt nobody answers yet
  refreshed = std::async(std::launch::async, [&] { return run_awaitable(valid_access_token(*r.account)); });
  ASSERT_TRUE(r.store->wait_for_held_calls(1));  // the rotated token on its way to the store
  user = std::async(std::launch::async, [&] { return account_user_id(*r.account); });
  status = std::async(std::launch::async, [&] { return r.call("account_status"); });
  EXPECT_TRUE(ready(refreshed));
  EXPECT_TRUE(ready(user));
  EXPECT_TRUE(ready(status));
  // After the status, whose profile refresh would write the old name back.
  profile = std::async(std::launch::async, [&] { return r.call("account_set_profile", R"({"nickname":"Bo"})"); });
  EXPECT_TRUE(ready(profile));
  EXPECT_EQ(r.entry(), "r-1");
  EXPECT_EQ(r.in_file(), "r-2");  // the file keeps the new token until the store holds it

  r.store->release();
  EXPECT_EQ(refreshed.get(), r.access());
  EXPECT_EQ(user.get(), "7");
  EXPECT_EQ(status.get(), R"(ok:{"avatar_url":null,"bound":true,"device_uuid":"d-0","nickname":"Ann"})");
  EXPECT_EQ(profile.get(), "ok:null");
  r.settle();
  EXPECT_EQ(r.entry(), "r-2");
  EXPECT_EQ(r.in_file(), std::nullopt);
  EXPECT_EQ(load_account_file(r.data).display_name, "Bo");
}

TEST(AccountTokenStore, AStoreThatComesUpLateGivesItsTokenToTheNextNeed) {
  struct Case {
    const char* name;
    void (*go_out)(platform::FakeCredentialStore&);
    void (*come_back)(platform::FakeCredentialStore&);
  } cases[] = {
      {"no Secret Service", [](auto& s) { s.make_unavailable("no Secret Service"); },
       [](auto& s) { s.clear_failures(); }},
      // A lookup whose unlock prompt is dismissed is not "no token".
      {"a locked keyring, its unlock dismissed then granted", [](auto& s) { s.lock(); }, [](auto& s) { s.unlock(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig r;
    r.store->put(kService, kEntry, "r-1");
    c.go_out(*r.store);
    log::Capture cap;
    r.start();

    // Told as it is: the token is in the store, and the store cannot be reached.
    const auto warnings = cap.texts(kLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(platform::kCredentialUnavailable)) << warnings[0];
    EXPECT_EQ(warnings[0].find("account.json"), std::string::npos) << warnings[0];
    EXPECT_EQ(r.call("account_status"),
              R"(ok:{"avatar_url":null,"bound":true,"credential_store":"unavailable","device_uuid":"d-0","nickname":"old"})");
    EXPECT_EQ(r.call("account_set_profile", R"({"nickname":"x"})"), "err:" + std::string(kTokenStoreUnavailable));
    EXPECT_TRUE(r.service.requests().empty());

    c.come_back(*r.store);
    r.app.clock.advance(kStoreRetryInterval);
    r.script_refresh("r-2");
    EXPECT_EQ(run_awaitable(valid_access_token(*r.account)), r.access());
    EXPECT_EQ(r.service.requests_to("POST", "/auth/refresh").at(0).body, R"({"refresh_token":"r-1"})");
    r.settle();
    EXPECT_EQ(r.entry(), "r-2");
    EXPECT_EQ(r.in_file(), std::nullopt);
    r.service.script("GET", "/me", Answer::json(200, R"({"user_id":7,"display_name":"Ann"})"));
    EXPECT_EQ(r.call("account_status"), R"(ok:{"avatar_url":null,"bound":true,"device_uuid":"d-0","nickname":"Ann"})");
  }
}

TEST(AccountTokenStore, TimedRetriesFindTheStoreAFewTimesAtMost) {
  struct Case {
    const char* name;
    std::optional<std::string> file, entry;
  } cases[] = {
      {"the store holds the token", std::nullopt, "r-1"},
      {"account.json holds it", "r-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig r(c.file);
    if (c.entry) r.store->put(kService, kEntry, *c.entry);
    r.store->make_unavailable();
    test::ManualTimer timer;
    r.start();
    r.account->retry_store_with(timer);
    ASSERT_EQ(timer.next_delay(), std::chrono::nanoseconds(kStoreRetryInterval));
    ASSERT_TRUE(timer.fire_earliest());
    r.settle();
    EXPECT_EQ(r.in_file(), c.file);  // nothing is rewritten while the store stays out

    r.store->clear_failures();
    ASSERT_TRUE(timer.fire_earliest());
    r.settle();
    EXPECT_EQ(r.in_memory(), "r-1");
    EXPECT_EQ(r.entry(), "r-1");
    EXPECT_EQ(r.in_file(), std::nullopt);
    EXPECT_EQ(r.account->token_availability(), TokenAvailability::Ready);
    EXPECT_EQ(timer.pending(), 0u);
  }

  // A store that never comes up is asked a few times, then only when a token is needed.
  StoreRig r;
  r.store->make_unavailable();
  test::ManualTimer timer;
  r.start();
  r.account->retry_store_with(timer);
  int retries = 0;
  while (timer.fire_earliest()) {
    r.settle();
    ++retries;
  }
  EXPECT_EQ(retries, kStoreRetries);
  EXPECT_EQ(r.account->token_availability(), TokenAvailability::Unavailable);
}

TEST(AccountTokenStore, QuittingMidRenewalEndsAtOnceAndTheRestartHasTheNewToken) {
  struct Case {
    const char* name;
    bool store_answers;  // before the program ends
  } cases[] = {
      {"the store has not taken the new token", false},
      {"the store has taken it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig r;
    r.store->put(kService, kEntry, "r-1");
    r.start();
    ASSERT_EQ(r.in_memory(), "r-1");
    r.script_refresh("r-2");
    Release release{*r.store};
    r.store->hold();  // an unlock prompt nobody answers
    EXPECT_EQ(run_awaitable(valid_access_token(*r.account)), r.access());
    ASSERT_TRUE(r.store->wait_for_held_calls(1));
    if (c.store_answers) {
      r.store->release();
      r.settle();
    }
    // What an abrupt end leaves behind.
    const auto keyring = r.store->entries();
    const auto file = r.in_file();
    EXPECT_EQ(file, c.store_answers ? std::nullopt : std::optional<std::string>("r-2"));

    // Quitting drops the manager while its store call may still wait for the prompt.
    auto quit = std::async(std::launch::async, [&r] {
      r.app.app.release_all();
      r.account.reset();
    });
    EXPECT_TRUE(ready(quit));
    r.store->release();

    // The restart finds r-2, and settles it in the keyring.
    auto restarted = std::make_shared<platform::FakeCredentialStore>();
    for (const auto& [key, secret] : keyring) restarted->put(key.first, key.second, secret);
    auto again = new_account_manager(r.data, r.app.clock, restarted);
    run_awaitable(again->store_settled());
    EXPECT_EQ(again->read([](const AccountState& s) { return s.persisted.refresh_token; }), "r-2");
    EXPECT_EQ(restarted->secret(kService, kEntry), "r-2");
    EXPECT_EQ(load_account_file(r.data).refresh_token, std::nullopt);
  }
}

TEST(AccountTokenStore, ASignedOutStartRemovesALeftoverTokenOnce) {
  StoreRig r;
  ASSERT_TRUE(save_account_file(r.data, Persisted{}));
  r.store->put(kService, kEntry, "r-1");  // a sign-out the store missed
  test::ManualTimer timer;
  r.start();
  r.account->retry_store_with(timer);
  EXPECT_EQ(r.entry(), std::nullopt);
  EXPECT_EQ(r.store->calls(), std::vector<std::string>{"remove " + kService + "/" + kEntry});
  r.store->clear_calls();
  EXPECT_EQ(run_awaitable(valid_access_token(*r.account)), std::nullopt);
  EXPECT_EQ(r.account->token_availability(), TokenAvailability::Ready);
  r.settle();
  EXPECT_TRUE(r.store->calls().empty());

  // Without a keyring there is nothing to clear, and nothing to tell or retry.
  test::ManualTimer out_timer;
  StoreRig out;
  ASSERT_TRUE(save_account_file(out.data, Persisted{}));
  out.store->make_unavailable();
  log::Capture cap;
  out.start();
  out.account->retry_store_with(out_timer);
  EXPECT_TRUE(cap.texts(kLogTarget).empty());
  EXPECT_EQ(out_timer.pending(), 0u);
}

TEST(AccountTokenStore, ATokenInALockedKeyringIsRemovedOnceItIsUnlockedNeverReportedRemovedBefore) {
  struct Case {
    const char* name;
    bool sign_out;  // else a start finds a signed-out record and the token left in the keyring
  } cases[] = {{"signing out", true}, {"a signed-out start", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig r;
    if (!c.sign_out) ASSERT_TRUE(save_account_file(r.data, Persisted{}));
    r.store->put(kService, kEntry, "r-1");
    test::ManualTimer timer;
    log::Capture cap;
    if (c.sign_out) {
      r.start();
      r.account->retry_store_with(timer);
      r.store->lock();  // its unlock prompt dismissed
      ASSERT_TRUE(unbind(*r.account));
      r.settle();
    } else {
      r.store->lock();
      r.start();
      r.account->retry_store_with(timer);
    }
    // Still there, and said so.
    EXPECT_EQ(r.entry(), "r-1");
    const auto warnings = cap.texts(kLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(std::string(platform::kCredentialUnavailable) +
                                        std::string(platform::kCredentialLocked)))
        << warnings[0];
    EXPECT_EQ(warnings[0].find("r-1"), std::string::npos);

    // The next try finds the keyring unlocked.
    r.store->unlock();
    ASSERT_TRUE(timer.fire_earliest());
    r.settle();
    EXPECT_EQ(r.entry(), std::nullopt);
    EXPECT_EQ(r.in_file(), std::nullopt);
  }
}
