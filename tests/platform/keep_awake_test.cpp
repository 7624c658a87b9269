// The logind keep-awake request against python-dbusmock's logind on a private bus: the
// Inhibit call's four arguments, and the descriptor gone once the request is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "platform/keep_awake.h"

using namespace nimbet;

namespace {

// The iterator holds a descriptor of its own while it counts, so the result is one too high; that
// cancels out when two counts are compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private bus (a real dbus-daemon) for one test.
struct PrivateBus {
  // The order of the members matters: the address is built from the folder and the daemon is
  // started with the address. They are destroyed in reverse, so the daemon goes before its folder.
  test::TempDir dir;
  std::string address = "unix:path=" + (dir.path() / "bus").string();
  test::Child daemon{test::ChildOptions{
      .argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address}}};
  bool ready = daemon.wait_for_line("unix:path=").has_value();
};

TEST(LogindKeepAwake, InhibitsIdleSleepUntilReleased) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready);
  const auto& dir = bus.dir;
  const auto& address = bus.address;
  const auto call_log = dir.path() / "calls.log";
  test::Child logind(test::ChildOptions{
      .argv = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", "-l", call_log.string()},
      .env_set = {{"DBUS_SYSTEM_BUS_ADDRESS", address}}});

  platform::LogindKeepAwake keep(address);
  // Begins as a failure so that the loop below makes a first attempt.
  Result<std::unique_ptr<platform::KeepAwakeRequest>> request = fail("not tried");
  const auto fds_before = open_fds();
  // The mock needs a moment to appear on the bus; 200 tries with pauses of 25 ms give it about
  // five seconds.
  for (int i = 0; i < 200 && !request; ++i) {
    request = keep.acquire();
    if (!request) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(request) << request.error();
  // One descriptor more than before the first try: the inhibitor's own. Failed tries and the bus
  // connection must leave none open.
  EXPECT_EQ(open_fds(), fds_before + 1);
  EXPECT_NE(read_text(call_log).find(R"(Inhibit "sleep:idle" "Nimbet" "Nimbet relay connected" "block")"),
            std::string::npos)
      << read_text(call_log);
  // logind ends an inhibitor when its descriptor is closed, so dropping the request is the whole
  // release.
  request->reset();
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(LogindKeepAwake, FailsWithoutLogind) {
  // A bus with no logind on it; the last check below has no bus at all.
  PrivateBus bus;
  ASSERT_TRUE(bus.ready);
  auto request = platform::LogindKeepAwake(bus.address).acquire();
  ASSERT_FALSE(request);
  EXPECT_FALSE(request.error().empty());
  EXPECT_FALSE(platform::LogindKeepAwake("unix:path=" + (bus.dir.path() / "none").string()).acquire());
}

}  // namespace
