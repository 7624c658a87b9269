// The libsecret store where no Secret Service can be reached. GDBus keeps its session
// connection for the life of the process, so the bus address is set before the first call
// (ctest runs every test in a process of its own).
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
