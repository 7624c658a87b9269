#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) { return nimbet::files::read_file(p).value_or(""); }

struct Stamp {
  std::string bytes;
  fs::perms mode;
  int64_t mtime_ns;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {slurp(p), fs::status(p).permissions() & fs::perms::all,
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Starts the program, asks for the diagnostic bundle on standard input and stops it.
nlohmann::json bundle_of_one_run(const Folders& f) {
  Child c(f.options());
  EXPECT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.write_stdin("{\"id\":1,\"cmd\":\"copy_diagnostic_bundle\",\"args\":{}}\n");
  auto line = c.wait_for_line("{\"id\":1,");
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
  if (!line) return nullptr;
  auto reply = nlohmann::json::parse(*line);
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
  std::ofstream(f.app_dir() / "account.json") << account;

  auto bundle = bundle_of_one_run(f);
  EXPECT_EQ(bundle["account"].dump(), R"({"account_id":"42","bound":true,"device_uuid":"d-1","has_ios":true})");
  EXPECT_EQ(bundle.dump().find("secret-refresh"), std::string::npos);
  EXPECT_EQ(slurp(f.app_dir() / "account.json"), account);  // read, never rewritten at start

  const auto key = f.app_dir() / "device_key.bin";
  ASSERT_TRUE(fs::exists(key));
  const Stamp first = stamp(key);
  EXPECT_EQ(first.bytes.size(), 32u);
  EXPECT_EQ(first.mode, fs::perms(0600));

  bundle_of_one_run(f);
  EXPECT_EQ(stamp(key), first);
}

TEST(AccountFiles, ABrokenAccountFileStartsSignedOut) {
  Port7337Lock port_lock;
  Folders f;
  fs::create_directories(f.app_dir());
  std::ofstream(f.app_dir() / "account.json") << R"({"user_id":"42","device_uuid":"d-1"})";  // no roster
  auto bundle = bundle_of_one_run(f);
  EXPECT_EQ(bundle["account"].dump(), R"({"account_id":null,"bound":false,"device_uuid":null,"has_ios":false})");
  EXPECT_EQ(slurp(f.app_dir() / "account.json"), R"({"user_id":"42","device_uuid":"d-1"})");
}
