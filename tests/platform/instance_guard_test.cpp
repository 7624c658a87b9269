/*
 * Checks that one copy of the program runs per folder and id: the first guard to take the lock
 * becomes First and serves a socket, and a later one reaches it there and ends as HandedOver. The
 * order is acquire, then serve with the callback that a later start sets off. The last test covers
 * runtime_dir, which picks the folder for these files and refuses one that others could control.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"
#include "platform/instance_guard.h"

using namespace nimbet;
using namespace nimbet::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "cn.nimbet.desktop";

TEST(InstanceGuard, ALaterGuardHandsOverToTheFirst) {
  test::TempDir dir;
  LocalInstanceGuard first(dir.path(), kId);
  ASSERT_EQ(first.acquire("first").value(), InstanceGuard::Role::First);
  std::promise<void> called;
  // The callback runs while this thread is still inside the second acquire, hence the atomic. A
  // promise can be set once, so the counter also keeps a repeated call from throwing.
  std::atomic<int> starts{0};
  first.serve([&] {
    if (starts.fetch_add(1) == 0) called.set_value();
  });

  // Two guards in one process: flock locks of two opens conflict like two processes.
  LocalInstanceGuard second(dir.path(), kId);
  auto role = second.acquire(R"({"cwd":"/x","args":["--flag"]})");
  ASSERT_TRUE(role.has_value()) << role.error();
  EXPECT_EQ(*role, InstanceGuard::Role::HandedOver);
  // The later start ends only after the first has taken it in.
  EXPECT_EQ(called.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_TRUE(fs::exists(first.socket_path()));
}

TEST(InstanceGuard, AStaleSocketIsReplacedByTheNewHolder) {
  test::TempDir dir;
  {
    // Destroyed at the end of the block, which frees the lock for the next guard.
    LocalInstanceGuard gone(dir.path(), kId);
    ASSERT_EQ(gone.acquire("").value(), InstanceGuard::Role::First);
  }
  // A holder that died leaves its socket file behind.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (dir.path() / "cn.nimbet.desktop.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  // Binding fails on a path that exists, so this also needs the guard above to have left no socket
  // file. Nobody listens on the socket, and closing it does not remove its file.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  ASSERT_TRUE(fs::exists(path));

  LocalInstanceGuard next(dir.path(), kId);
  ASSERT_EQ(next.acquire("").value(), InstanceGuard::Role::First);
  std::atomic<bool> called{false};
  next.serve([&] { called = true; });
  LocalInstanceGuard later(dir.path(), kId);
  EXPECT_EQ(later.acquire("").value(), InstanceGuard::Role::HandedOver);
  EXPECT_TRUE(called.load());
}

TEST(InstanceGuard, AHolderThatCannotBeReachedIsAnErrorNotASecondCopy) {
  test::TempDir dir;
  // Holds the lock with no socket beside it, as a holder that answers nobody would.
  const int fd = ::open((dir.path() / "cn.nimbet.desktop.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  LocalInstanceGuard guard(dir.path(), kId, 150ms);
  auto role = guard.acquire("");
  ASSERT_FALSE(role.has_value());
  EXPECT_NE(role.error().find("cannot be reached"), std::string::npos) << role.error();
  // Once the holder is gone the lock is free again.
  ::close(fd);
  // The same guard can try again after an error; the close above dropped the lock with its last
  // descriptor.
  EXPECT_EQ(guard.acquire("").value(), InstanceGuard::Role::First);
}

TEST(RuntimeDir, XdgRuntimeDirElseAPrivateTemporaryFolder) {
  test::TempDir dir;
  {
    test::ScopedEnv x("XDG_RUNTIME_DIR", dir.str());
    EXPECT_EQ(runtime_dir(kId).value(), dir.path());
  }
  // A relative value is not accepted, so the choice falls to the folder under TMPDIR.
  test::ScopedEnv x("XDG_RUNTIME_DIR", "relative");
  test::ScopedEnv tmp("TMPDIR", dir.str());
  // The user id in the name keeps users who share one temporary folder apart.
  const auto expected = dir.path() / ("cn.nimbet.desktop-" + std::to_string(::getuid()));
  EXPECT_EQ(runtime_dir(kId).value(), expected);
  struct stat st{};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(runtime_dir(kId).value(), expected);  // again: the folder is there

  if (::getuid() == 0) {  // only root can hand the folder to somebody else
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    auto r = runtime_dir(kId);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos);
  }
  fs::remove_all(expected);
  // The link leads to a folder this user owns, so a check that followed it would pass; the link
  // itself has to be refused.
  fs::create_symlink(dir.path(), expected);
  EXPECT_FALSE(runtime_dir(kId).has_value());
}

}  // namespace
