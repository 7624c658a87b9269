/*
 * Runs the program headless and checks what it keeps, shows and leaks of an account. Each test
 * takes the port lock, prepares fresh folders, starts a child, waits for its "running (headless)"
 * line, exchanges JSON lines over standard input and output, and ends it with SIGTERM. Files are
 * compared after the exit, when the program can no longer change them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/fake_account_service.h"
#include "fakes/port_lock.h"

using namespace nimbet::test;
using nimbet::test::Answer;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so existence needs its own check where it matters.
std::string slurp(const fs::path& p) { return nimbet::files::read_file(p).value_or(""); }

// The modification time is part of the comparison because a rewrite with the same bytes and mode
// would otherwise go unnoticed.
struct Stamp {
  std::string bytes;
  fs::perms mode;
  int64_t mtime_ns;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Seconds and nanoseconds are folded into one number: 5 s and 7 ns give 5000000007.
  return {slurp(p), fs::status(p).permissions() & fs::perms::all,
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Starts the program, asks for the diagnostic bundle on standard input and stops it.
nlohmann::json bundle_of_one_run(const Folders& f) {
  Child c(f.options());
  EXPECT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.write_stdin("{\"id\":1,\"cmd\":\"copy_diagnostic_bundle\",\"args\":{}}\n");
  // The signal must wait for the reply, or the program could end before answering.
  auto line = c.wait_for_line("{\"id\":1,");
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
  // The child is stopped first even when no reply came; the caller then gets a JSON null.
  if (!line) return nullptr;
  auto reply = nlohmann::json::parse(*line);
  // The "ok" member is a string that itself holds JSON, hence the second parse.
  return nlohmann::json::parse(reply["ok"].get<std::string>());
}

}  // namespace

TEST(AccountFiles, TheBundleShowsTheAccountAndTheDeviceKeyIsMadeOnce) {
  Port7337Lock port_lock;
  Folders f;
  fs::create_directories(f.app_dir());
  const std::string account =
      R"({"user_id":"42","device_uuid":"d-1","refresh_token":"secret-refresh","roster":{"p":"k"},)"
      R"("display_name":null,"avatar_url":null,"has_ios":true})";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(f.app_dir() / "account.json") << account;

  auto bundle = bundle_of_one_run(f);
  // The bundle shows user_id under the name account_id and leaves out the tokens and the roster.
  // The dump lists the keys alphabetically.
  EXPECT_EQ(bundle["account"].dump(), R"({"account_id":"42","bound":true,"device_uuid":"d-1","has_ios":true})");
  EXPECT_EQ(bundle.dump().find("secret-refresh"), std::string::npos);
  EXPECT_EQ(slurp(f.app_dir() / "account.json"), account);  // read, never rewritten at start

  const auto key = f.app_dir() / "device_key.bin";
  ASSERT_TRUE(fs::exists(key));
  const Stamp first = stamp(key);
  EXPECT_EQ(first.bytes.size(), 32u);
  EXPECT_EQ(first.mode, fs::perms(0600));

  // The same folders are used again: a new key would change the bytes, a rewritten one the time.
  bundle_of_one_run(f);
  EXPECT_EQ(stamp(key), first);
}

TEST(AccountFiles, ABrokenAccountFileStartsSignedOut) {
  Port7337Lock port_lock;
  Folders f;
  fs::create_directories(f.app_dir());
  std::ofstream(f.app_dir() / "account.json") << R"({"user_id":"42","device_uuid":"d-1"})";  // no roster
  auto bundle = bundle_of_one_run(f);
  // An incomplete file is not used in part: even the user_id and device_uuid it does hold are
  // shown as null.
  EXPECT_EQ(bundle["account"].dump(), R"({"account_id":null,"bound":false,"device_uuid":null,"has_ios":false})");
  EXPECT_EQ(slurp(f.app_dir() / "account.json"), R"({"user_id":"42","device_uuid":"d-1"})");
}

TEST(AuthSignIn, WithoutASecretServiceNothingIsStoredAnywhere) {
  Port7337Lock port_lock;
  Folders f;
  FakeAccountService service;
  service.script("POST", "/auth/phone/verify",
                 Answer::json(200, R"({"access_token":"tok-access-e2e","refresh_token":"tok-refresh-e2e",)"
                                   R"("expires_at":4102444800,"user_id":"u9"})"));
  service.script("GET", "/auth/me", Answer::json(200, R"({"id":"u9","display_name":"Nine"})"));
  // The session bus is the missing one that every child gets.
  Child c(f.options({{"NT_SERVER_URL", service.base_url()}, {"NT_DEBUG_LOG", "1"}}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.write_stdin(R"({"id":1,"cmd":"auth_phone_verify","args":{"challengeId":"c","code":"1"}})" "\n");
  auto verify = c.wait_for_line("{\"id\":1,");
  c.write_stdin(R"({"id":2,"cmd":"auth_state","args":{}})" "\n");
  auto state = c.wait_for_line("{\"id\":2,");
  c.signal(SIGTERM);
  auto run = c.wait();
  EXPECT_EQ(run.exit_code, 0);

  ASSERT_TRUE(verify);
  EXPECT_TRUE(nlohmann::json::parse(*verify)["error"].get<std::string>().starts_with("credential store unavailable: "))
      << *verify;
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(*state)["ok"], "loggedout");
  // The profile was fetched with the new token, so the sign-in got past the service and failed
  // only at storing.
  EXPECT_EQ(service.requests_to("GET", "/auth/me").at(0).header("Authorization"), "Bearer tok-access-e2e");

  // Both tokens begin with "tok-", so one search finds either of them in any file, and below in
  // the output of a run with debug logging on.
  for (const auto* root : {&f.home, &f.data}) {
    for (const auto& e : fs::recursive_directory_iterator(root->path())) {
      if (!e.is_regular_file()) continue;
      const std::string bytes = slurp(e.path());
      EXPECT_EQ(bytes.find("tok-"), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(run.out.find("tok-"), std::string::npos);
  EXPECT_EQ(run.err.find("tok-"), std::string::npos);
}
