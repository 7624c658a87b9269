#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "app/app_update.h"
#include "core/files.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "fakes/scoped_env.h"
#include "fakes/scripted_http_server.h"
#include "fakes/stand_in_opener.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_file_opener.h"
#include "platform/file_opener.h"

using namespace nimbet;
using namespace nimbet::app;
using nimbet::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoot = "https://site.example";

TEST(CompareVersions, Table) {
  // Parts compare as numbers, so 1.10.0 beats 1.9.9, and missing parts count as zero, so 1.2
  // equals 1.2.0. These are not semantic version rules: 1.2.0-beta.1 ranks above 1.2.0, though
  // 1.2.0-beta does not. 18446744073709551616 is 2^64, one more than 64 bits can hold, and must
  // not make the comparison fail.
  struct Case {
    const char* candidate;
    const char* base;
    bool newer;
  } cases[] = {
      {"1.2", "1.2.0", false},
      {"1.10.0", "1.9.9", true},
      {"2", "1.99.99", true},
      {"1.2.0-beta.1", "1.2.0", true},
      {"1.2.0-beta", "1.2.0", false},
      {"V1.3", "1.2", true},
      {"vv1.3", "1.2.9", true},
      {"1.18446744073709551616.5", "1.4", true},
      {"1.2a", "1.2", false},
      {" v0.1.1 ", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.1.1", false},
      {"", "0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.candidate, c.base), c.newer) << c.candidate << " vs " << c.base;
  }
}

TEST(UpdateInfo, FromReplyBodies) {
  struct Case {
    // The version is trimmed, but a usable download address is kept as sent, spaces included. A
    // missing, null or blank address falls back to the site root, and so does a path ending in
    // .exe or .msi, in either letter case and with a query after it; exe as a directory or
    // fragment does not count.
    const char* body;
    const char* info;  // compact UpdateInfo, or "!" + the error's beginning
  } cases[] = {
      {R"({"latest_version":" v0.1.1 ","download_url":"https://dl.example/x","release_notes":"fixes"})",
       R"({"current_version":"0.1.0","latest_version":"v0.1.1","download_url":"https://dl.example/x","release_notes":"fixes","update_available":true})"},
      {R"({"latest_version":"0.1.0"})",
       R"({"current_version":"0.1.0","latest_version":"0.1.0","download_url":"https://site.example","release_notes":null,"update_available":false})"},
      {R"({"latest_version":"  ","download_url":"  ","release_notes":" \n"})",
       R"({"current_version":"0.1.0","latest_version":"","download_url":"https://site.example","release_notes":null,"update_available":false})"},
      {R"({"latest_version":"9","download_url":null,"release_notes":null,"extra":[1]})",
       R"({"current_version":"0.1.0","latest_version":"9","download_url":"https://site.example","release_notes":null,"update_available":true})"},
      {R"({"latest_version":"9","download_url":" https://x "})",
       R"({"current_version":"0.1.0","latest_version":"9","download_url":" https://x ","release_notes":null,"update_available":true})"},
      // Never a Windows build's installer.
      {R"({"latest_version":"9","download_url":"https://site.example/dl/Nimbet-Setup.EXE?v=9"})",
       R"({"current_version":"0.1.0","latest_version":"9","download_url":"https://site.example","release_notes":null,"update_available":true})"},
      {R"({"latest_version":"9","download_url":"https://site.example/dl/nimbet_9_x64.msi"})",
       R"({"current_version":"0.1.0","latest_version":"9","download_url":"https://site.example","release_notes":null,"update_available":true})"},
      {R"({"latest_version":"9","download_url":"https://site.example/dl/exe/nimbet-9.tar.gz#exe"})",
       R"({"current_version":"0.1.0","latest_version":"9","download_url":"https://site.example/dl/exe/nimbet-9.tar.gz#exe","release_notes":null,"update_available":true})"},
      // No release for this platform: no update.
      {R"({"download_url":"x"})",
       R"({"current_version":"0.1.0","latest_version":"","download_url":"x","release_notes":null,"update_available":false})"},
      {R"({"latest_version":null})",
       R"({"current_version":"0.1.0","latest_version":"","download_url":"https://site.example","release_notes":null,"update_available":false})"},
      {"<html>busy</html>", "!expected value"},
      {R"({"latest_version":5})", "!invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto info = update_info_from_body(c.body, "0.1.0", kRoot);
    if (c.info[0] == '!') {
      ASSERT_FALSE(info.has_value()) << c.body;
      // Skips the marker and compares just the beginning, because the JSON error may go on with
      // details after it.
      EXPECT_TRUE(info.error().starts_with(c.info + 1)) << info.error();
    } else {
      ASSERT_TRUE(info.has_value()) << c.body << ": " << info.error();
      // Comparing the dumped text checks the order of the keys as well as their values.
      EXPECT_EQ(info->dump(), c.info);
    }
  }
}

TEST(UpdateWebsite, OnlyTheSitesOwnAddressesAreOpened) {
  struct Case {
    std::optional<std::string> url;
    std::string opened;
  } cases[] = {
      {std::nullopt, "https://site.example"},
      {" https://SITE.example/dl?a=1&b=2 ", "https://SITE.example/dl?a=1&b=2"},
      {"https://site.example", "https://site.example"},
      {"https://site.example:443/x", "https://site.example:443/x"},
      {"https://site.example.evil.net/x", "https://site.example"},
      {"https://site.example@evil.net/", "https://site.example"},
      {"https://site.example:8443/", "https://site.example"},
      {"http://site.example/", "https://site.example"},
      {"javascript:alert(1)", "https://site.example"},
      {"site.example/x", "https://site.example"},
      {"", "https://site.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(website_to_open(c.url, kRoot), c.opened) << c.url.value_or("(none)");
}

// Runs the coroutine to its result with a fixed current version and root, so cases differ in the
// service's address and reply alone.
Result<nlohmann::ordered_json> check(const std::string& base) {
  return test::run_awaitable(check_app_update(base, "0.1.0", std::string(kRoot)));
}

TEST(UpdateCheck, AgainstTheAccountService) {
  // Raw replies, so a server's own reason phrase can be told apart from the standard one.
  std::mutex mu;
  test::Script next;
  test::ScriptedHttpServer service([&](const test::HttpRequest&) {
    // The reply is picked when a request arrives, so each case must set next before it calls
    // check. The lock covers a handler running on another thread than the test.
    std::lock_guard lk(mu);
    return next;
  });
  test::ScopedServiceUrl no_proxy(service.base_url());
  const std::string kNoUpdate =
      R"({"current_version":"0.1.0","latest_version":"","download_url":"https://site.example","release_notes":null,"update_available":false})";
  struct Case {
    // The 400, 404 and 422 replies mean no update, while 503 and 599 are errors. The message uses
    // the standard phrase for the status, not the server's: 599 has none, so Odd gives way to a
    // placeholder.
    test::Script reply;
    std::string expect;  // compact UpdateInfo or the error text's beginning
  } cases[] = {
      {test::http_reply(200, R"({"latest_version":"v0.2.0","release_notes":"n"})"),
       R"({"current_version":"0.1.0","latest_version":"v0.2.0","download_url":"https://site.example","release_notes":"n","update_available":true})"},
      // A platform or release the service does not know: no update, whatever the body.
      {test::raw_reply("HTTP/1.1 404 Nope\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"), kNoUpdate},
      {test::http_reply(400, R"({"error":"unknown platform"})"), kNoUpdate},
      {test::http_reply(422, "no"), kNoUpdate},
      {test::http_reply(503, R"({"toast":"busy"})"), "update check failed: HTTP 503 Service Unavailable"},
      {test::raw_reply("HTTP/1.1 599 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
       "update check failed: HTTP 599 <unknown status code>"},
      {test::http_reply(200, "busy"), "expected value"},
      {test::http_reply(200, "{}"), kNoUpdate},
      {test::http_reply(200, R"({"latest_version":5})"), "invalid type: integer `5`"},
  };
  for (auto& c : cases) {
    {
      // The lock must be released before check runs, or the handler would wait for it while the
      // test waits for the reply.
      std::lock_guard lk(mu);
      next = c.reply;
    }
    auto info = check(service.base_url());
    const std::string got = info ? info->dump() : info.error();
    EXPECT_TRUE(got.starts_with(c.expect)) << got;
  }
  const auto requests = service.requests();
  // One request for each case: failures such as 503 are not retried.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/app/latest-version?platform=linux_desktop");
    EXPECT_FALSE(r.headers.contains("authorization"));
    EXPECT_FALSE(r.headers.contains("cookie"));
  }

  // The base is taken unchanged: a trailing slash doubles.
  (void)check(service.base_url() + "/");
  EXPECT_EQ(service.requests().back().path, "//app/latest-version?platform=linux_desktop");

  // Nothing listens on this port, so the request fails before there is a status; the prefix sets
  // such errors apart from HTTP ones.
  auto refused = check("http://127.0.0.1:" + std::to_string(test::closed_port()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("update check request: ")) << refused.error();
}

TEST(UpdateWebsite, HandsTheAddressToTheOpenerAsOneArgument) {
  platform::SpawnFileOpener opener;
  // The opener's exit status is not waited for: a browser it runs may stay open for hours.
  for (const char* code : {"0", "4"}) {
    // The script reports its argument count and first argument. A shell would split the address at
    // & and |, so a report starting with 1 and holding the full address shows that none came
    // between.
    test::StandInOpener stand_in(std::string("printf '%s|%s' \"$#\" \"$1\"\nexit ") + code);
    ScopedEnv path("PATH", stand_in.path_env());
    EXPECT_EQ(open_update_website(opener, "https://site.example/dl?a=1&b=2|x", kRoot).value_or("err"), "null");
    EXPECT_EQ(stand_in.read_report(), "1|https://site.example/dl?a=1&b=2|x");
  }
  {
    test::TempDir empty;
    // With an empty directory as the whole PATH there is no opener to start, and that failure,
    // unlike an exit status, reaches the caller.
    ScopedEnv path("PATH", empty.str());
    auto r = open_update_website(opener, std::nullopt, kRoot);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
  }
  platform::FakeFileOpener fake;
  fake.fail_with("Permission denied");
  EXPECT_EQ(open_update_website(fake, "https://evil.example", kRoot).error(), "Permission denied");
  // The fake records the address even when told to fail, which shows that the foreign address was
  // replaced by the root before the opener was called.
  EXPECT_EQ(fake.opened(), std::vector<std::string>{"https://site.example"});
}

}  // namespace
