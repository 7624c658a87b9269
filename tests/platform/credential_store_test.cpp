// The libsecret store where no Secret Service can be reached, and against a mock Secret Service
// whose keyring is locked. GDBus keeps its session connection for the life of the process, so
// the bus address is set before the first call (ctest runs every test in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "platform/credential_store.h"

using namespace nimbet;
using namespace std::chrono_literals;

namespace {

// Every operation fails with the unavailable text, and none of them hangs.
void expect_unavailable(platform::CredentialStore& store) {
  const auto start = std::chrono::steady_clock::now();
  auto entry = store.open("com.nimbet.test", "probe");
  ASSERT_FALSE(entry);
  EXPECT_TRUE(entry.error().starts_with("credential store unavailable: ")) << entry.error();
  platform::CredentialEntry direct(store, "com.nimbet.test", "probe");
  for (const std::string& error : {direct.set("secret").error(), direct.get().error(), direct.remove().error()}) {
    EXPECT_TRUE(error.starts_with("credential store unavailable: ")) << error;
    EXPECT_EQ(error.find("secret\""), std::string::npos);
  }
  // A hang would be a wait on a D-Bus time-out (25 s); this bound only catches that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace

TEST(SecretServiceStore, NoSessionBusFailsAtOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + test::kNoSessionBus).c_str(), 1);
  ::unsetenv("DISPLAY");
  auto store = platform::new_secret_service_store();
  expect_unavailable(*store);
}

TEST(SecretServiceStore, ABusWithoutTheSecretsServiceFailsAtOnce) {
  const char* daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no dbus-daemon";
  // A private bus whose only service folder is empty.
  test::TempDir dir;
  const auto config = dir.path() / "bus.conf";
  const auto services = dir.path() / "services";  // empty: nothing can be activated
  std::filesystem::create_directories(services);
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.path().string()
                        << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
                        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  test::Child bus({.argv = {daemon, "--config-file=" + config.string(), "--nofork", "--print-address"}});
  auto address = bus.wait_for_line("unix:");
  ASSERT_TRUE(address) << bus.err_so_far();
  while (!address->empty() && (address->back() == '\n' || address->back() == '\r')) address->pop_back();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  ::unsetenv("DISPLAY");
  auto store = platform::new_secret_service_store();
  expect_unavailable(*store);
}

// A private session bus with the mock Secret Service on it, holding `items`; the process's
// bus address points at it.
class MockSecretService {
 public:
  explicit MockSecretService(const std::string& items)
      : address_("unix:path=" + (dir_.path() / "bus").string()),
        bus_({.argv = {kDaemon, "--session", "--nofork", "--print-address=1", "--address=" + address_}}) {
    if (!bus_.wait_for_line("unix:path=")) return;
    mock_.emplace(test::ChildOptions{
        .argv = {kPython, "-m", "dbusmock", "--template",
                 std::string(NIMBET_SOURCE_DIR) + "/tests/fakes/secret_service_mock.py", "-p", items},
        .env_set = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
    test::Child named({.argv = {"/usr/bin/gdbus", "wait", "--address", address_, "--timeout", "20",
                                "org.freedesktop.secrets"}});
    if (named.wait(25s).exit_code != 0) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("DISPLAY");
    up_ = true;
  }

  // Debian's own interpreter: another python3 first on PATH may not see Debian's packages.
  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  static std::optional<std::string> missing() {
    if (!std::filesystem::exists(kDaemon)) return "no dbus-daemon";
    if (test::Child probe({.argv = {kPython, "-c", "import dbusmock"}}); probe.wait().exit_code != 0) {
      return "python3-dbusmock is not installed";
    }
    return std::nullopt;
  }

  bool up() const { return up_; }
  std::string log() { return mock_ ? mock_->err_so_far() : bus_.err_so_far(); }

  // The next unlock prompt is granted (else dismissed).
  test::ChildResult grant_unlock(bool grant) {
    return call({"org.freedesktop.DBus.Properties.Set", "com.nimbet.Test", "GrantUnlock", grant ? "<true>" : "<false>"});
  }
  // Whether the keyring lists an item of the entry, locked or not, asking for nothing.
  bool lists(const std::string& service, const std::string& account) {
    auto found = call({"org.freedesktop.Secret.Service.SearchItems",
                       "{'service': '" + service + "', 'account': '" + account + "'}"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    return found.out.find("/collection/login/") != std::string::npos;
  }

 private:
  test::ChildResult call(std::vector<std::string> method_and_args) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--address", address_, "--dest",
                                     "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                     "--method"};
    argv.insert(argv.end(), method_and_args.begin(), method_and_args.end());
    return test::run({.argv = argv});
  }

  test::TempDir dir_;
  std::string address_;
  test::Child bus_;
  std::optional<test::Child> mock_;
  bool up_ = false;
};

TEST(SecretServiceStore, ALockedEntryIsUnavailableUntilItsUnlockIsGranted) {
  if (auto missing = MockSecretService::missing()) GTEST_SKIP() << *missing;
  MockSecretService keyring(R"({"items":[{"service":"com.nimbet.test","account":"kept","secret":"s-1","locked":true}]})");
  ASSERT_TRUE(keyring.up()) << keyring.log();
  auto store = platform::new_secret_service_store();

  // The unlock prompt is dismissed: the entry is there, but cannot be read for now.
  auto kept = store->open("com.nimbet.test", "kept");
  ASSERT_TRUE(kept) << kept.error();
  auto locked = kept->get();
  ASSERT_FALSE(locked) << "read as " << (*locked ? **locked : "no secret");
  EXPECT_TRUE(locked.error().starts_with(platform::kCredentialUnavailable)) << locked.error();
  auto absent = store->open("com.nimbet.test", "absent");
  ASSERT_TRUE(absent) << absent.error();
  auto none = absent->get();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // The next need finds the prompt granted.
  auto granted = keyring.grant_unlock(true);
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  auto read = kept->get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "s-1");
}

TEST(SecretServiceStore, ALockedEntryIsRemovedOnlyOnceItsUnlockIsGranted) {
  if (auto missing = MockSecretService::missing()) GTEST_SKIP() << *missing;
  MockSecretService keyring(
      R"({"items":[{"service":"com.nimbet.test","account":"token","secret":"r-1","locked":true},)"
      R"({"service":"com.nimbet.test","account":"open","secret":"o-1","locked":false}]})");
  ASSERT_TRUE(keyring.up()) << keyring.log();
  auto store = platform::new_secret_service_store();
  auto token = store->open("com.nimbet.test", "token");
  ASSERT_TRUE(token) << token.error();

  // Dismissed: nothing is removed, and the removal does not say it was.
  auto dismissed = token->remove();
  ASSERT_FALSE(dismissed) << "a locked entry was reported removed";
  EXPECT_TRUE(dismissed.error().starts_with(platform::kCredentialUnavailable)) << dismissed.error();
  EXPECT_TRUE(keyring.lists("com.nimbet.test", "token"));

  // Granted on a later try: the entry goes, and only it.
  ASSERT_EQ(keyring.grant_unlock(true).exit_code, 0);
  auto removed = token->remove();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(keyring.lists("com.nimbet.test", "token"));
  EXPECT_TRUE(keyring.lists("com.nimbet.test", "open"));

  // An unlocked entry goes at once; a missing one counts as removed.
  auto open = store->open("com.nimbet.test", "open");
  ASSERT_TRUE(open) << open.error();
  ASSERT_TRUE(open->remove());
  EXPECT_FALSE(keyring.lists("com.nimbet.test", "open"));
  ASSERT_TRUE(token->remove());
}
