/*
 * Runs tmux commands against a server found through a socket folder of its own. The constructor
 * and tmux() pass the same TMUX_TMPDIR, which is what makes them reach the same server.
 */
#include "fakes/private_tmux.h"

namespace nimbet::test {

PrivateTmux::PrivateTmux() {
  // env -i: the server's global environment holds none of the test's variables.
  run({.argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "TMUX_TMPDIR=" + dir_.str(), "TERM=xterm",
                "tmux", "-f", "/dev/null", "new-session", "-d", "-s", "base"}});
}

PrivateTmux::~PrivateTmux() { tmux({"kill-server"}); }

ChildResult PrivateTmux::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run({.argv = argv, .env_set = env(), .env_unset = {"TMUX", "TMUX_PANE"}});
}

std::map<std::string, std::string> PrivateTmux::env() const { return {{"TMUX_TMPDIR", dir_.str()}}; }

std::string shell_quote(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : a) {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting reopened: it's becomes 'it'\''s'. An empty word still
      // yields ''.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace nimbet::test
