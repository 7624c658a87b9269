// The editor command-line path with fake editor tools on PATH that record their arguments:
// which tool runs for which app, exactly which arguments reach it, and the cwds refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/temp_dir.h"
#include "platform/spawn_wait.h"
#include "tmux/terminal_focus.h"
#include "tmux/terminal_focus_cli.h"

using namespace nimbet;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Puts a directory of fake tools at the front of PATH for its lifetime. Tests add tools, pass
// runner() to the code under test, then read what was started and with which arguments. PATH
// belongs to the whole process, so two of these must not overlap in time except when nested.
class FakeEditors {
 public:
  FakeEditors() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (bin_.str() + ":" + old_path_).c_str(), 1);
  }
  ~FakeEditors() { ::setenv("PATH", old_path_.c_str(), 1); }

  // A tool that writes each argument as "<arg>" on a line of its record, prints to its
  // standard output, and exits with `code`.
  void add(const std::string& name, int code) {
    const fs::path script = bin_.path() / name;
    // The redirection covers the whole loop, so a run without arguments still leaves an empty
    // record. The stream is a temporary that closes at the end of this statement; a script still
    // open for writing could not be executed.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '"
                          << record(name).string() << "'\necho \"" << name << " says hello\"\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path record(const std::string& name) const { return bin_.path() / (name + ".argv"); }
  // No value means the tool never ran. Each run overwrites the record, so this shows the latest
  // one.
  std::optional<std::string> argv_of(const std::string& name) const {
    std::ifstream in(record(name));
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs the real spawner and remembers which programs it was asked for.
  tmux::ProgramRunner runner() {
    // The name is noted before the spawn, so a program that cannot start is listed too. The lambda
    // holds this, so the object must outlive it.
    return [this](const std::string& program, const Args& args) {
      started.push_back(program);
      return platform::spawn_and_wait(program, args);
    };
  }
  std::vector<std::string> started;

 private:
  test::TempDir bin_;
  std::string old_path_;
};

}  // namespace

TEST(EditorCli, WhichToolRunsForWhichApp) {
  FakeEditors editors;
  test::TempDir project;
  editors.add("code-insiders", 0);
  editors.add("code", 1);
  editors.add("cursor", 3);

  EXPECT_TRUE(tmux::focus_via_editor_cli("Code - Insiders", project.str(), editors.runner()));
  EXPECT_EQ(editors.argv_of("code-insiders"), "<--reuse-window>\n<" + project.str() + ">\n");
  // The tool is found whatever the case of the app name, but its exit code 1 makes the focus fail;
  // the record shows that it did run.
  EXPECT_FALSE(tmux::focus_via_editor_cli("CODE", project.str(), editors.runner()));
  EXPECT_TRUE(editors.argv_of("code"));
  // Cursor falls back to its macOS path, which cannot start here.
  EXPECT_FALSE(tmux::focus_via_editor_cli("Cursor", project.str(), editors.runner()));
  EXPECT_FALSE(tmux::focus_via_editor_cli("WSL", project.str(), editors.runner()));
  EXPECT_FALSE(tmux::focus_via_editor_cli("kitty", project.str(), editors.runner()));
  // WSL and kitty have no tool and add nothing, and a failing code has no second candidate, so
  // only cursor appears twice.
  EXPECT_EQ(editors.started,
            (Args{"code-insiders", "code", "cursor", "/Applications/Cursor.app/Contents/Resources/app/bin/cursor"}));

  auto outcome = tmux::activate_terminal_app("Code - Insiders", project.str(), "r", editors.runner());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(tmux::focus_outcome_text(*outcome),
            "✓ via IDE CLI (Code - Insiders --reuse-window " + project.str() + ") — siblings preserved");
  // Without a folder there is nothing to hand the tool, so the caller's reason "r" comes back
  // inside the error.
  outcome = tmux::activate_terminal_app("Code - Insiders", std::nullopt, "r", editors.runner());
  EXPECT_EQ(outcome.error(), "could not raise a window of Code - Insiders (r)");
}

TEST(EditorCli, OnlyAnExistingAbsoluteFolderReachesTheTool) {
  FakeEditors editors;
  test::TempDir tmp;
  editors.add("code", 0);
  // Two values that look like options, a relative path, a missing folder and an empty string: each
  // must be refused before the runner is called, which the empty started list proves.
  for (const std::string& cwd :
       std::vector<std::string>{"--install-extension=x", "-n", "rel/dir", (tmp.path() / "missing").string(), ""}) {
    auto outcome =
        tmux::activate_terminal_app("Code", cwd, "X11 focus failed: listing the X11 windows: none", editors.runner());
    ASSERT_FALSE(outcome) << cwd;
    EXPECT_EQ(outcome.error(),
              "could not raise a window of Code (X11 focus failed: listing the X11 windows: none)");
  }
  EXPECT_TRUE(editors.started.empty());
  EXPECT_FALSE(editors.argv_of("code"));

  // A folder whose name a shell would take apart goes as one argument.
  const fs::path odd = tmp.path() / "a b; touch x";
  fs::create_directory(odd);
  ASSERT_TRUE(tmux::activate_terminal_app("Code", odd.string(), "r", editors.runner()));
  EXPECT_EQ(editors.argv_of("code"), "<--reuse-window>\n<" + odd.string() + ">\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  // Had a shell split the name at the semicolon, touch would have left an x in the working
  // directory.
  EXPECT_FALSE(fs::exists("x"));
}

TEST(EditorCli, TheToolsOutputStaysOffOurStandardOutput) {
  FakeEditors editors;
  test::TempDir project;
  editors.add("code", 0);
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which can reach the pipe only
  // through standard output. Non-blocking makes the read return at once even if some process still
  // holds the write end.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Text already buffered must leave before the switch, or a later flush would put it in the pipe
  // and look like the tool's output.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  // The result is only stored here, because a failure message printed now would go into the pipe.
  const bool ok = tmux::focus_via_editor_cli("Code", project.str(), editors.runner());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  char buf[256];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(ok);
  // Nothing captured gives 0 at end of file or -1 for an empty pipe; a positive count means the
  // tool's greeting leaked.
  EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}
