// The libsecret store where no Secret Service can be reached, and against a mock Secret Service
// whose keyring is locked. GDBus keeps its session connection for the life of the process, so
// the bus address is set before the first call (ctest runs every test in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

TEST(SecretServiceStore, ALockedEntryIsUnavailableUntilItsUnlockIsGranted) {
  // Debian's own interpreter: another python3 first on PATH may not see Debian's packages.
  const char* python = "/usr/bin/python3";
  const char* daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no dbus-daemon";
  if (test::Child probe({.argv = {python, "-c", "import dbusmock"}}); probe.wait().exit_code != 0) {
    GTEST_SKIP() << "python3-dbusmock is not installed";
  }
  test::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  test::Child bus({.argv = {daemon, "--session", "--nofork", "--print-address=1", "--address=" + address}});
  ASSERT_TRUE(bus.wait_for_line("unix:path=")) << bus.err_so_far();
  const std::string items =
      R"({"items":[{"service":"com.nimbet.test","account":"kept","secret":"s-1","locked":true}]})";
  test::Child mock({.argv = {python, "-m", "dbusmock", "--template",
                             std::string(NIMBET_SOURCE_DIR) + "/tests/fakes/secret_service_mock.py", "-p", items},
                    .env_set = {{"DBUS_SESSION_BUS_ADDRESS", address}}});
  test::Child named({.argv = {"/usr/bin/gdbus", "wait", "--address", address, "--timeout", "20", "org.freedesktop.secrets"}});
  ASSERT_EQ(named.wait(25s).exit_code, 0) << mock.err_so_far();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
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
  auto granted = test::run({.argv = {"/usr/bin/gdbus", "call", "--address", address, "--dest", "org.freedesktop.secrets",
                                     "--object-path", "/org/freedesktop/secrets", "--method",
                                     "org.freedesktop.DBus.Properties.Set", "com.nimbet.Test", "GrantUnlock", "<true>"}});
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  auto read = kept->get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "s-1");
}
