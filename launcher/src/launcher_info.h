// What the launcher finds out about its own process and terminal, through `ps` and the
// environment. Nothing here fails: what cannot be found out stays absent.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"

namespace nimbet::launcher {

struct LauncherInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> parent_pid;
  std::vector<uint32_t> pid_chain;  // own pid first, at most 8 entries
  std::optional<std::string> tty;
  std::optional<std::string> term_program;
  std::optional<std::string> bundle_id;
  std::optional<std::string> terminal_app;
  std::optional<uint32_t> terminal_pid;
  std::optional<int64_t> terminal_hwnd;  // never filled here
};

// One `ps -o <field>= -p <pid>` query: its trimmed output when ps ran and exited 0.
using PsQuery = std::function<std::optional<std::string>(std::string_view field, uint32_t pid)>;

// Runs the real `ps` through PATH of `env`.
PsQuery ps_query(const Env& env);

// Process names recognised as terminal applications.
const std::vector<std::string_view>& terminal_app_names();

std::optional<uint32_t> parent_pid_via_ps(uint32_t pid, const PsQuery& ps);

// `pid` and its ancestors; stops at no answer, at 0 or 1, at a self-parent, at 8 entries.
std::vector<uint32_t> launcher_pid_chain(uint32_t pid, const PsQuery& ps);

// The terminal named by TERM_PROGRAM and __CFBundleIdentifier, when no ancestor was recognised.
std::optional<std::string> terminal_app_from_env(const std::optional<std::string>& term_program,
                                                 const std::optional<std::string>& bundle_id);

LauncherInfo collect_launcher_info(uint32_t pid, const Env& env, const PsQuery& ps);

}  // namespace nimbet::launcher
