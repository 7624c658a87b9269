/*
 * Drives the access-token path of the account code against a fake HTTP service, a temporary data
 * folder and a clock that moves only when told. `World` writes an account file, builds the manager
 * on it, and the tests then script replies, ask for a token and compare four things: the token
 * handed out, the cached state, the file on disk and the captured log. A reply must be scripted
 * before the call that consumes it. The `Jwt` tests check how expiry and user id are read from a
 * token and how that expiry decides renewal. The last test signs out while a reply is held back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/account.h"
#include "account/account_login.h"
#include "account/account_profile.h"
#include "app/app_handle.h"
#include "core/event_sink.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "fakes/scripted_http_server.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::account;
using namespace std::chrono_literals;
using test::Answer;
using test::FakeAccountService;
using test::run_awaitable;
namespace fs = std::filesystem;

namespace {

// Cached expiries are in milliseconds while a token's `exp` is in seconds, hence the two
// constants. An `exp` of kNowS + 3600 becomes 1'700'003'600'000 ms, one hour after the clock's
// start.
constexpr int64_t kNowMs = 1'700'000'000'000;
constexpr int64_t kNowS = kNowMs / 1000;

// Takes the payload as raw text, so a test can pass what is not JSON at all, or numbers that an
// int64 argument could not hold.
std::string token_with_payload(std::string_view payload) { return FakeAccountService::jwt(payload); }

std::string login_body(const std::string& access, const std::string& refresh, int64_t user_id) {
  return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"user_id", user_id}}.dump();
}

// A signed-in desktop over a temporary data folder, the fake service and a manual clock.
struct World {
  // Members are initialised in this order: the service must exist before `url` asks for its
  // address, and the folder and clock before the constructor body hands them to the manager.
  test::TempDir dir;
  FakeAccountService service;
  test::ScopedServiceUrl url{service.base_url()};
  ManualClock clock{kNowMs};
  std::shared_ptr<AccountManager> account;

  // The file is saved before the manager is built, which is how the manager comes to know refresh
  // token "r". Passing nullopt gives an account with a user id but nothing to renew with. The
  // short timeouts bound the tests whose service never answers properly.
  explicit World(std::optional<std::string> refresh_token = "r") {
    Persisted p;
    p.user_id = "1";
    p.device_uuid = "d-1";
    p.refresh_token = std::move(refresh_token);
    EXPECT_TRUE(save_account_file(dir.path(), p));
    account = std::make_shared<AccountManager>(dir.path(), clock,
                                               net::ClientOptions{.connect_timeout = 1s, .request_timeout = 2s});
  }
  // Sets the in-memory token directly and leaves the file alone. The expiry is given separately,
  // so the text need not be a real JWT.
  void cache(std::string token, int64_t expires_at_ms) {
    account->write([&](AccountState& s) { s.access = AccessToken{std::move(token), expires_at_ms}; });
  }
  // The lambda returns by value, so the caller compares a copy taken at that moment, not live
  // state.
  std::optional<AccessToken> cached() const {
    return account->read([](const AccountState& s) { return s.access; });
  }
  std::optional<std::string> token() { return run_awaitable(valid_access_token(*account)); }
  std::size_t refreshes() const { return service.requests_to("POST", "/auth/refresh").size(); }
  std::string file() const { return *files::read_file(dir.path() / "account.json"); }
};

}  // namespace

TEST(AccessToken, ACachedTokenWithMoreThanAMinuteLeftIsHandedOut) {
  World w;
  // One second above the limit: 61'000 ms left is handed out, while the next test shows that
  // exactly 60'000 ms left is already renewed.
  w.cache("cached", kNowMs + 61'000);
  const std::string before = w.file();
  EXPECT_EQ(w.token(), "cached");
  EXPECT_EQ(w.refreshes(), 0u);
  EXPECT_EQ(w.file(), before);
}

TEST(AccessToken, AStaleOrMissingTokenIsRenewed) {
  // Three ways to need a renewal: exactly one minute left, expired 5 ms ago, and no cached token.
  // Each pass gets its own `World`, so the request counts start at zero.
  for (std::optional<int64_t> expires : {std::optional<int64_t>(kNowMs + 60'000), std::optional<int64_t>(kNowMs - 5),
                                         std::optional<int64_t>()}) {
    World w;
    if (expires) w.cache("old", *expires);
    const std::string fresh = FakeAccountService::jwt(kNowS + 3600, 7);
    // The token is made with 7 but the reply says -7; the "-7" expected in the file shows that the
    // saved id is the reply's `user_id`, not the token's.
    w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(fresh, "r2", -7)));
    log::Capture cap;
    EXPECT_EQ(w.token(), fresh);

    auto sent = w.service.requests_to("POST", "/auth/refresh");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"r"})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // The refresh token in the body is the whole credential; the old access token is not sent
    // along.
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);

    EXPECT_EQ(w.cached()->token, fresh);
    EXPECT_EQ(w.cached()->expires_at_ms, (kNowS + 3600) * 1000);
    const auto saved = load_account_file(w.dir.path());
    EXPECT_EQ(saved.user_id, "-7");
    EXPECT_EQ(saved.refresh_token, "r2");
    // A renewal replaces the user id and refresh token but must carry the device's own id over
    // unchanged.
    EXPECT_EQ(saved.device_uuid, "d-1");
    EXPECT_EQ(w.file().find(fresh), std::string::npos);  // the access token never goes to disk
    // The file holds the refresh token, so just its owner may read and write it. The mask drops
    // mode bits beyond the nine permission bits before comparing.
    EXPECT_EQ(fs::status(w.dir.path() / "account.json").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(cap.texts("account"), std::vector<std::string>{"[NT_TRACE][account:token_refreshed]"});
    for (const auto& e : cap.entries()) EXPECT_EQ(e.text.find("r2"), std::string::npos);

    // Renewed: the next call uses the cache.
    EXPECT_EQ(w.token(), fresh);
    EXPECT_EQ(w.refreshes(), 1u);
  }
}

TEST(AccessToken, NothingWithoutARefreshToken) {
  World w(std::nullopt);
  // At the one-minute limit the token counts as stale, and with no refresh token the call ends
  // before any request is sent.
  w.cache("stale", kNowMs + 60'000);
  log::Capture cap;
  EXPECT_EQ(w.token(), std::nullopt);
  EXPECT_EQ(w.refreshes(), 0u);
  EXPECT_EQ(w.cached()->token, "stale");  // kept, but not handed out
  EXPECT_TRUE(cap.entries().empty());
}

TEST(AccessToken, ARefusalClearsTheCachedTokenAndKeepsTheRefreshToken) {
  World w;
  w.cache("stale", kNowMs + 1000);
  const std::string before = w.file();
  w.service.script("POST", "/auth/refresh", Answer::json(401, R"({"error":"expired","toast":"登录已过期"})"));
  // The service's toast reaches the windows.
  RecordingEventSink events;
  app::AppHandle app(events, w.clock, w.dir.path(), w.dir.path());
  // The slot is emptied first so that nothing from an earlier test is in it when this test's
  // handle goes in.
  app::reset_app_handle_slot_for_tests();
  app::fill_app_handle_slot(&app);
  log::Capture cap;
  EXPECT_EQ(w.token(), std::nullopt);
  // The slot points at the local `app`, so it is emptied before `app` is destroyed, and before the
  // ASSERT below, which leaves the test at once when it fails.
  app::reset_app_handle_slot_for_tests();
  ASSERT_EQ(events.named("server:toast").size(), 1u);
  EXPECT_EQ(events.named("server:toast")[0].payload, R"({"msg":"登录已过期","tone":"error"})");
  // A 401 drops the cached token, yet the file stays byte for byte the same, so the refresh token
  // survives for the retry below.
  EXPECT_EQ(w.cached(), std::nullopt);
  EXPECT_EQ(w.file(), before);
  const auto lines = cap.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "account");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "[NT_TRACE][account:refresh_rejected] status=401");

  // The next call tries again with the same refresh token.
  const std::string fresh = FakeAccountService::jwt(kNowS + 3600, 1);
  w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(fresh, "r3", 1)));
  EXPECT_EQ(w.token(), fresh);
  EXPECT_EQ(w.service.requests_to("POST", "/auth/refresh").at(1).body, R"({"refresh_token":"r"})");
}

TEST(AccessToken, UnusableAnswersChangeNothingAndLogNothing) {
  const std::string fresh = FakeAccountService::jwt(kNowS + 3600, 1);
  // None of these is a refusal: a reply lacking a required field, a connection closed without one,
  // and a body that ends early. They must leave the account as it was, unlike the 401 above.
  struct Case {
    std::string name;
    Answer answer;
  } cases[] = {
      {"200 without user_id", Answer::json(200, R"({"access_token":"a","refresh_token":"b"})")},
      {"no answer", Answer::close_without_reply()},
      {"body broken off", Answer::cut(200, login_body(fresh, "r9", 1), 10)},
  };
  for (auto& c : cases) {
    World w;
    w.cache("stale", kNowMs + 1000);
    const std::string before = w.file();
    w.service.script("POST", "/auth/refresh", c.answer);
    log::Capture cap;
    EXPECT_EQ(w.token(), std::nullopt) << c.name;
    // Exactly one request: a failed refresh is not repeated within the same call.
    EXPECT_EQ(w.refreshes(), 1u) << c.name;
    EXPECT_EQ(w.cached()->token, "stale") << c.name;
    EXPECT_EQ(w.file(), before) << c.name;
    EXPECT_TRUE(cap.entries().empty()) << c.name;
  }
  {
    // Nothing listens at all.
    World w;
    // Made after `w`, so this address takes over from the one `w` set, and it is destroyed before
    // `w` is.
    test::ScopedServiceUrl nowhere("http://127.0.0.1:" + std::to_string(test::closed_port()));
    log::Capture cap;
    EXPECT_EQ(w.token(), std::nullopt);
    EXPECT_TRUE(cap.entries().empty());
  }
}

TEST(AccessToken, AFailedSaveWarnsAndStillHandsOutTheNewToken) {
  World w;
  const std::string fresh = FakeAccountService::jwt(kNowS + 3600, 5);
  w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(fresh, "r-new", 5)));
  fs::remove(w.dir.path() / "account.json");
  // A directory with something in it cannot be replaced by a file, even through a rename, so the
  // save must fail. It is set up after `World` has written and loaded the real file.
  fs::create_directories(w.dir.path() / "account.json" / "x");
  log::Capture cap;
  EXPECT_EQ(w.token(), fresh);
  EXPECT_EQ(account_user_id(*w.account), "5");
  // Memory takes the new refresh token although the disk did not; going back to "r" would lose the
  // one the service just issued.
  EXPECT_EQ(w.account->read([](const AccountState& s) { return s.persisted.refresh_token; }), "r-new");
  const auto lines = cap.entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].target, "account");
  // The warning about the save comes before the success line and names the file, but must not leak
  // the refresh token.
  EXPECT_NE(lines[0].text.find("account.json"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.find("r-new"), std::string::npos);
  EXPECT_EQ(lines[1].text, "[NT_TRACE][account:token_refreshed]");
  EXPECT_TRUE(fs::is_directory(w.dir.path() / "account.json" / "x"));
}

TEST(AccessToken, NoLockIsHeldWhileTheRefreshIsOut) {
  World w;
  const std::string fresh = FakeAccountService::jwt(kNowS + 3600, 9);
  w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(fresh, "r-new", 9)).held());
  boost::asio::io_context io;
  std::optional<std::string> got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await valid_access_token(*w.account); },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // From here the request has reached the service and its answer is held, so the reads below
  // surely fall in the middle of a refresh.
  ASSERT_TRUE(w.service.wait_for_held(1));
  // Reads from a third thread, because a lock held across the request would block the reader; the
  // timed wait turns that into a failure instead of a hang.
  auto answered = std::async(std::launch::async, [&] {
    return std::pair(account_user_id(*w.account), is_account_bound(*w.account));
  });
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  // Still user "1": the new id is stored only once the answer has arrived, and "9" is checked
  // after the join.
  EXPECT_EQ(answered.get(), std::pair(std::optional<std::string>("1"), true));
  w.service.release();
  runner.join();
  EXPECT_EQ(got, fresh);
  EXPECT_EQ(account_user_id(*w.account), "9");
}

TEST(Jwt, ExpiryAndUserIdFromThePayload) {
  ManualClock clock(kNowMs);
  // One hour from now, the expiry given when a token has no usable `exp`.
  const int64_t default_ms = kNowMs + 3'600'000;
  // `exp` counts only as a non-negative integer: 1.5, 1e3, "100" and -1 fall back to the default,
  // while 0 is kept. 18446744073709551615 still fits 64 unsigned bits and, times 1000, is capped
  // at the int64 maximum; one more no longer fits and gives the default. `uid` may be an integer
  // or a string, trimmed, with blank meaning none. The two are judged separately, so a bad `exp`
  // does not cost a good `uid`.
  struct Case {
    std::string token;
    int64_t expires_at_ms;
    std::optional<std::string> uid;
  } cases[] = {
      {token_with_payload(R"({"exp":1700000000,"uid":42})"), 1'700'000'000'000, "42"},
      {token_with_payload(R"({"exp":0,"uid":" 42 "})"), 0, "42"},
      {token_with_payload(R"({"uid":-7})"), default_ms, "-7"},
      {token_with_payload(R"({"exp":1.5,"uid":true})"), default_ms, std::nullopt},
      {token_with_payload(R"({"exp":"100","uid":null})"), default_ms, std::nullopt},
      {token_with_payload(R"({"exp":-1,"uid":"  "})"), default_ms, std::nullopt},
      {token_with_payload(R"({"exp":1e3,"uid":""})"), default_ms, std::nullopt},
      {token_with_payload(R"({"exp":18446744073709551615})"), std::numeric_limits<int64_t>::max(), std::nullopt},
      {token_with_payload(R"({"exp":18446744073709551616})"), default_ms, std::nullopt},
      {token_with_payload(R"([1700000000])"), default_ms, std::nullopt},
      {token_with_payload("not json"), default_ms, std::nullopt},
      // Everything after the only dot is the payload.
      {"h." + base64::encode_url(R"({"exp":5,"uid":3})"), 5000, "3"},
      {"no-dot-at-all", default_ms, std::nullopt},
      // Padding, a character outside the alphabet, left-over bits.
      {"h." + base64::encode_url(R"({"exp":5})") + "=.s", default_ms, std::nullopt},
      {"h.eyJ+ZXhwIjo1fQ.s", default_ms, std::nullopt},
      {"h.eyJleHAiOjV9M.s", default_ms, std::nullopt},
      {"h.eyJleHAiOjV9Mz.s", default_ms, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto access = token_expiry_from_jwt(c.token, clock);
    // The token text is kept as given even when its payload cannot be read.
    EXPECT_EQ(access.token, c.token);
    EXPECT_EQ(access.expires_at_ms, c.expires_at_ms) << c.token;
    EXPECT_EQ(user_id_from_jwt(c.token), c.uid) << c.token;
  }
}

TEST(Jwt, ExpiryDecidesRenewal) {
  // exp 0 is renewed at every call; the latest time is never renewed.
  World w;
  const std::string epoch = token_with_payload(R"({"exp":0,"uid":1})");
  // Two replies, as both calls must go out: `exp` 0 is stale the moment it is cached. A token
  // fresh from the service is handed out whatever its expiry says.
  for (int i = 0; i < 2; ++i) w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(epoch, "r", 1)));
  EXPECT_EQ(w.token(), epoch);
  EXPECT_EQ(w.token(), epoch);
  EXPECT_EQ(w.refreshes(), 2u);

  const std::string forever = token_with_payload(R"({"exp":18446744073709551615})");
  w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(forever, "r", 1)));
  EXPECT_EQ(w.token(), forever);
  // A hundred years adds about 3.15e12 ms, far below the capped expiry, so the third refresh stays
  // the last.
  w.clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(w.token(), forever);
  EXPECT_EQ(w.refreshes(), 3u);
}

namespace {

// Runs `request` on a thread of its own, signs out while the service holds its answer, then
// lets the answer go.
template <class T>
void sign_out_while_held(World& w, boost::asio::awaitable<T> request) {
  boost::asio::io_context io;
  // An awaitable does not start until it is spawned and the context runs, so the request begins on
  // the runner thread, not where the caller created it.
  boost::asio::co_spawn(io, std::move(request), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Without this wait the sign-out could come before the request, and the late answer would not be
  // tested.
  ASSERT_TRUE(w.service.wait_for_held(1));
  EXPECT_TRUE(unbind(*w.account));
  w.service.release();
  // After the join the late answer has been dealt with, so the caller can inspect the file and
  // state without a race.
  runner.join();
}

}  // namespace

TEST(AccessToken, AnAnswerArrivingAfterASignOutBringsNothingBack) {
  const std::string fresh = FakeAccountService::jwt(kNowS + 3600, 9);
  {
    World w;  // a token refresh out when the user signs out
    w.service.script("POST", "/auth/refresh", Answer::json(200, login_body(fresh, "r-new", 9)).held());
    sign_out_while_held(w, valid_access_token(*w.account));
    EXPECT_EQ(load_account_file(w.dir.path()), Persisted{});
    EXPECT_FALSE(w.cached());
  }
  {
    World w;  // a profile refresh out when the user signs out
    // An hour of validity keeps the token from being renewed first, so the held request is the
    // profile one.
    w.cache(fresh, kNowMs + 3'600'000);
    w.service.script("GET", "/me", Answer::json(200, R"({"user_id":1,"display_name":"Neo"})").held());
    sign_out_while_held(w, refresh_account_profile(*w.account));
    EXPECT_EQ(load_account_file(w.dir.path()), Persisted{});
  }
  {
    World w;  // an avatar upload being confirmed when the user signs out
    w.cache(fresh, kNowMs + 3'600'000);
    // The upload address points back at the fake service. The first two steps are answered at once
    // and only the confirmation is held, which puts the sign-out at the last step.
    w.service.script("POST", "/upload/credential",
                     Answer::json(200, nlohmann::json{{"put_url", w.service.url("/storage/a")}, {"key", "k"}}.dump()));
    w.service.script("PUT", "/storage/a", Answer::text(200, ""));
    w.service.script("POST", "/avatar/confirm", Answer::json(200, R"({"avatar_url":"https://cdn.example/a.png"})").held());
    sign_out_while_held(w, upload_avatar(*w.account, "png bytes", "image/png"));
    EXPECT_EQ(load_account_file(w.dir.path()), Persisted{});
    // The late confirmation must not leave an avatar cache behind for a signed-out user.
    EXPECT_FALSE(fs::exists(w.dir.path() / kAvatarCacheDir));
  }
}
