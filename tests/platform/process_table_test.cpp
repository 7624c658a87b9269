// The Linux process table and what the terminal bridge reads through it, on real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/clock.h"
#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "platform/window_system.h"
#include "platform/process_table.h"
#include "tmux/session_probe.h"
#include "tmux/terminal_focus_process.h"
#include "tmux/wsl_integration.h"

using namespace nimbet;

namespace {

// A child that renames itself, reports ready on a pipe and waits until its stdin pipe closes.
class NamedChild {
 public:
  // The byte on the ready pipe comes after the renaming, so once the constructor returns, a lookup
  // cannot see the old name.
  explicit NamedChild(const char* name) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      char c = 'r';
      // _exit skips the exit handlers and the buffered output that fork copied from the test
      // process.
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      // The read ends when the parent closes its end, which works because the child has closed its
      // own copy of hold[1].
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    // The parent has closed its writing end, so a child that died early gives 0 bytes here and not
    // an endless wait.
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~NamedChild() { end(); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // Lets the child exit and reaps it.
  void end() {
    // hold_ also marks whether the child has been ended, so the destructor does nothing after an
    // explicit end().
    if (hold_ < 0) return;
    ::close(hold_);
    hold_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace

TEST(LinuxProcessTable, OwnChainStartsWithSelfThenParent) {
  platform::LinuxProcessTable t;
  const auto chain = tmux::pid_chain(t, static_cast<uint32_t>(::getpid()));
  ASSERT_GE(chain.size(), 2u);
  // How deep the test sits below shells and build tools is unknown, so the length has bounds and
  // no exact value.
  EXPECT_LE(chain.size(), 8u);
  EXPECT_EQ(chain[0], static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(chain[1], static_cast<uint32_t>(::getppid()));
}

TEST(LinuxProcessTable, NameWithParenthesesAndSpaces) {
  platform::LinuxProcessTable t;
  // /proc/PID/stat puts the name in parentheses, with the parent's pid after it. A reader that
  // stopped at the first ")" or split at blanks would get both wrong.
  NamedChild child("a) b");
  auto info = t.lookup(child.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "a) b");
  EXPECT_EQ(info->parent, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(tmux::process_name(t, child.pid()), "a) b");
  const auto chain = tmux::pid_chain(t, child.pid());
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[1], static_cast<uint32_t>(::getpid()));
}

// Debian starts the chosen terminal through the link x-terminal-emulator: the process is named
// after the link (cut to 15 bytes), the file it runs is the real program.
TEST(LinuxProcessTable, ProgramBehindALink) {
  test::TempDir dir;
  const auto link = dir.path() / "x-terminal-emulator";
  std::filesystem::create_symlink("/usr/bin/bash", link);
  // read is built into the shell and stdin stays open, so the process remains bash under the
  // link's name while it is looked up.
  test::Child child({.argv = {link.string(), "-c", "echo ready; read x"}, .keep_stdin_open = true});
  ASSERT_TRUE(child.wait_for_line("ready"));
  platform::LinuxProcessTable t;
  auto info = t.lookup(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "x-terminal-emul");
  EXPECT_EQ(info->program, "bash");
  auto self = t.lookup(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->program, "");  // same as the name
}

TEST(LinuxProcessTable, LivenessOfAChildAndTheCachedWslAnswer) {
  platform::LinuxProcessTable t;
  ManualClock clock;
  // The clock moves by hand, so the cached answer can grow old without waiting.
  tmux::WslLiveness wsl(clock, t);
  NamedChild child("agent");
  EXPECT_TRUE(t.exists(child.pid()));
  // Fills the cache that the check after end() relies on.
  EXPECT_TRUE(wsl.wsl_pid_alive(child.pid()));
  // Reaping matters as much as the exit: a zombie would keep its entry in the process table.
  child.end();
  EXPECT_FALSE(t.exists(child.pid()));
  EXPECT_FALSE(t.lookup(child.pid()));
  EXPECT_TRUE(wsl.wsl_pid_alive(child.pid()));  // still the cached answer
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(wsl.wsl_pid_alive(child.pid()));
  // Pid 0 counts as existing, and process_alive(0) in the next test agrees.
  EXPECT_TRUE(t.exists(0));
}

TEST(NoDisplayWindowSystem, HasNoWindows) {
  auto w = platform::no_display_window_system("no X display (nimbet runs headless)");
  EXPECT_FALSE(w->current());
  ASSERT_FALSE(w->list_windows());
  EXPECT_EQ(w->list_windows().error(), "no X display (nimbet runs headless)");
  EXPECT_EQ(w->activate(5).error(), "no X display (nimbet runs headless)");
  ManualClock clock;
  auto probe = tmux::make_linux_session_probe(clock, w);
  // Without a foreground window even the test's own pid matches nothing, while the liveness checks
  // below need no display.
  EXPECT_EQ(probe->foreground_matches_session({static_cast<uint32_t>(::getpid())}, {"nimbet"}),
            (state::ForegroundMatch{false, std::nullopt}));
  EXPECT_TRUE(probe->process_alive(0));
  EXPECT_TRUE(probe->process_alive(static_cast<uint32_t>(::getpid())));
}
