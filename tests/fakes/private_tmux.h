// A tmux server of the test's own: its socket lives under TMUX_TMPDIR in a fresh folder,
// TMUX is unset, and the server is killed at the end. The server starts from a bare
// environment, like a server the user started long before.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

namespace nimbet::test {

class PrivateTmux {
 public:
  PrivateTmux();  // starts the server with a detached session "base"
  ~PrivateTmux();  // kill-server
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  // Runs "tmux <args>" against this server.
  ChildResult tmux(const std::vector<std::string>& args);
  // The variables a program needs to reach this server (TMUX_TMPDIR), for env_set.
  std::map<std::string, std::string> env() const;
  std::string tmpdir() const { return dir_.str(); }

 private:
  TempDir dir_;
};

// A command line for `script -qec` that runs argv with a pty: each word quoted for sh.
std::string shell_quote(const std::vector<std::string>& argv);

}  // namespace nimbet::test
