// Signing in, reading the status and signing out through `nimbet --headless` against the fake
// account service.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/files.h"
#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/fake_account_service.h"
#include "fakes/port_lock.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

// Gives up after 500 waits of 20 ms, about 10 seconds. The count covers everything the fake has
// recorded since it was made, so a caller has to include requests from earlier runs.
bool wait_for_requests(const FakeAccountService& service, std::string_view method, std::string_view path,
                       std::size_t count) {
  // Polls the fake's record: the program's own start-up task sends it on its own time.
  for (int i = 0; i < 500; ++i) {
    if (service.requests_to(method, path).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// Follows one account through two runs of the program on the same folders: the first signs in and
// saves, the second starts from the saved state and signs out.
TEST(AccountCommands, SignInStatusRestartAndSignOutThroughTheHeadlessProgram) {
  Port7337Lock port_lock;
  Folders f;
  FakeAccountService service;
  const auto options = f.options({{"NT_SERVER_URL", service.base_url()}});
  const std::string token = FakeAccountService::jwt(4'000'000'000, 7);
  // Two answers are queued for the same route and used in order: the first code request succeeds,
  // the second is told to wait.
  service.script("POST", "/auth/otp/request", Answer::json(200, ""));
  service.script("POST", "/auth/otp/request", Answer::json(429, R"({"toast":"请稍后再试"})"));
  service.script("POST", "/auth/otp/verify",
                 Answer::json(200, nlohmann::json{{"access_token", token}, {"refresh_token", "r1"}, {"user_id", 7}}.dump()));
  service.script("POST", "/devices/register", Answer::json(200, R"({"device_uuid":"dev-1"})"));
  service.script("GET", "/devices/roster", Answer::json(200, R"({"devices":[]})"));
  service.script("GET", "/me", Answer::json(200, R"({"user_id":7,"display_name":"Neo","avatar_url":null})"));
  {
    // The block ends the first child before the second start, which needs the same port and
    // folders.
    Child c(options);
    ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
    c.write_stdin(R"({"id":1,"cmd":"account_login_request","args":{"target":"a@b.c"}})" "\n");
    EXPECT_TRUE(c.wait_for_line(R"({"id":1,"ok":null})")) << c.out_so_far();
    c.write_stdin(R"({"id":2,"cmd":"account_login_request","args":{"target":"a@b.c","retryCount":1}})" "\n");
    // A refused request shows up twice: the service's toast text goes out as an event, and the
    // caller gets an error with the HTTP status.
    auto toast = c.wait_for_line("\"server:toast\"");
    ASSERT_TRUE(toast) << c.out_so_far();
    EXPECT_NE(toast->find("请稍后再试"), std::string::npos) << *toast;
    EXPECT_TRUE(c.wait_for_line(R"({"id":2,"error":"otp request failed: HTTP 429 Too Many Requests"})"))
        << c.out_so_far();
    c.write_stdin(R"({"id":3,"cmd":"account_login_verify","args":{"target":"a@b.c","code":"123456"}})" "\n");
    // The device id comes from the answer to /devices/register, so verifying the code also
    // registers the device before it replies.
    EXPECT_TRUE(c.wait_for_line(R"({"id":3,"ok":{"bound":true,"device_uuid":"dev-1"}})")) << c.out_so_far();
    c.write_stdin(R"({"id":4,"cmd":"account_status","args":{}})" "\n");
    // The nickname is the display_name that /me returned.
    EXPECT_TRUE(c.wait_for_line(
        R"({"id":4,"ok":{"avatar_url":null,"bound":true,"device_uuid":"dev-1","nickname":"Neo"}})"))
        << c.out_so_far();
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait().exit_code, 0);
  }
  const auto file = f.app_dir() / "account.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  auto saved = nimbet::account::load_account_file(f.app_dir());
  // The service sends the user id as the number 7; the account file keeps it as text.
  EXPECT_EQ(saved.user_id, "7");
  EXPECT_EQ(saved.display_name, "Neo");

  // The next start refreshes the token, then the profile.
  const auto before = service.requests().size();
  // The answers have to be queued before the start, because the program asks for them without any
  // command.
  service.script("POST", "/auth/refresh",
                 Answer::json(200, nlohmann::json{{"access_token", token}, {"refresh_token", "r2"}, {"user_id", 7}}.dump()));
  service.script("GET", "/me", Answer::json(200, R"({"user_id":7,"display_name":"Neo"})"));
  Child c(options);
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  // The first run already asked for /me, so a count of 2 means the second run's request has
  // arrived.
  ASSERT_TRUE(wait_for_requests(service, "GET", "/me", 2));
  auto all = service.requests();
  // Guards the two indexed reads below. With n earlier requests, all[n] must be the refresh and
  // all[n + 1] the profile.
  ASSERT_GE(all.size(), before + 2);
  // The refresh token came back from where the first run kept it.
  EXPECT_EQ(all[before].target, "/auth/refresh");
  // r1 was issued during the first run and never passed to the second by the test, so it must have
  // been stored.
  EXPECT_EQ(nlohmann::json::parse(all[before].body)["refresh_token"], "r1");
  EXPECT_EQ(all[before + 1].target, "/me");

  c.write_stdin(R"({"id":5,"cmd":"account_unbind","args":{}})" "\n");
  EXPECT_TRUE(c.wait_for_line(R"({"id":5,"ok":null})")) << c.out_so_far();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
  // After signing out, the account loads as a default value, with no user, name or device left.
  EXPECT_EQ(nimbet::account::load_account_file(f.app_dir()), nimbet::account::Persisted{});
  // The device key belongs to the installation and not to the account, so signing out keeps it.
  EXPECT_TRUE(fs::exists(f.app_dir() / "device_key.bin"));
}
