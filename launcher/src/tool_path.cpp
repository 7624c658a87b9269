/*
 * Decides whether tmux can be used and which command starts the agent tool. Both look at the file
 * system with stat; only the tmux check may also start a program, as its last resort. The tool
 * lookup walks PATH of the given Env in order, with a separate branch for codex inside WSL.
 */
#include "tool_path.h"

#include <sys/stat.h>

#include "process.h"

namespace nimbet::launcher {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> path_entries(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are kept: "/a:" gives "/a" and "", and an empty PATH gives one empty entry.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  // An empty PATH entry means the current folder, so the bare name is checked relative to it.
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

const std::vector<std::string>& default_tmux_candidates() {
  static const std::vector<std::string> kCandidates = {
      "/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux", "/opt/local/bin/tmux"};
  return kCandidates;
}

bool tmux_available(const std::vector<std::string>& candidates, const Env& env) {
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return true;
  }
  auto r = run_captured({"tmux", "-V"}, env);
  return r && r->exit_code == 0;
}

bool is_windows_drive_path(std::string_view path) {
  // The shortest path accepted is "/mnt/c/x", 8 characters; "/mnt/c/" has 7 and is turned down.
  if (path.size() < 8) return false;
  auto at = [&](std::size_t i) { return path[i] == '\\' ? '/' : path[i]; };
  for (std::size_t i = 0; i < 5; ++i) {
    if (at(i) != "/mnt/"[i]) return false;
  }
  char letter = path[5];
  bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  return ascii_letter && at(6) == '/';
}

std::optional<std::string> resolve_tool_path(const std::string& tool, const Env& env, bool wsl) {
  auto path = env.get("PATH");
  if (wsl && tool == "codex") {
    if (!path) return std::nullopt;
    for (const auto& dir : path_entries(*path)) {
      std::string candidate = join(dir, "codex");
      // A match on a Windows drive does not end the search; a later PATH folder can still supply
      // the tool.
      if (is_regular_file(candidate) && !is_windows_drive_path(candidate)) return candidate;
    }
    return std::nullopt;
  }
  if (tool.find('/') != std::string::npos || tool.find('\\') != std::string::npos) {
    if (is_regular_file(tool)) return tool;
    return std::nullopt;
  }
  if (!path) return std::nullopt;
  for (const auto& dir : path_entries(*path)) {
    if (is_regular_file(join(dir, tool))) return tool;
  }
  return std::nullopt;
}

}  // namespace nimbet::launcher
