/*
 * Walks from a process up through its parents to find the terminal hosting it, and judges whether
 * the foreground window belongs to that process. pid_chain supplies the ids, nearest first, and
 * each one's names are compared with the known terminals. The table is asked again at each step,
 * so a process can vanish between two lookups; a missing entry is therefore handled at each of
 * them.
 */
#include "tmux/terminal_focus_process.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::tmux {

namespace {

// Unicode simple lower-case mapping; invalid bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    // The loop advances by len in both branches, so it relies on decode setting len for invalid
    // bytes too.
    auto cp = utf8::decode(s, i, len);
    if (cp) {
      utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(*cp))));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The table's name, including any extension; none when the process is not found.
std::optional<std::string> raw_name(const platform::ProcessTable& table, uint32_t pid) {
  auto info = table.lookup(pid);
  if (!info) return std::nullopt;
  return text::lossy(info->name);
}

bool is_known_terminal(std::string_view name) {
  return std::any_of(kKnownTerminalApps.begin(), kKnownTerminalApps.end(),
                     [&](std::string_view known) { return text::equals_ascii_ci(known, name); });
}

}  // namespace

std::optional<uint32_t> parent_pid(const platform::ProcessTable& table, uint32_t pid) {
  auto info = table.lookup(pid);
  if (!info) return std::nullopt;
  return info->parent;
}

std::optional<std::string> process_name(const platform::ProcessTable& table, uint32_t pid) {
  auto name = raw_name(table, pid);
  if (!name) return std::nullopt;
  // "Code.exe" becomes "Code"; a process named just ".exe" becomes empty and counts as unnamed.
  if (name->ends_with(".exe")) name->resize(name->size() - 4);
  if (name->empty()) return std::nullopt;
  return name;
}

std::vector<uint32_t> pid_chain(const platform::ProcessTable& table, uint32_t pid) {
  std::vector<uint32_t> chain{pid};
  // Ids 0 and 1 get no parent lookup, but the chain still holds the id itself and so is not empty.
  if (pid < 2) return chain;
  // The cap also ends a longer circle of parents, such as 50 -> 60 -> 50, which the self-parent
  // test does not catch.
  while (chain.size() < kMaxPidChain) {
    auto p = parent_pid(table, chain.back());
    if (!p || *p == chain.back() || *p < 2) break;
    chain.push_back(*p);
  }
  return chain;
}

std::optional<state::TerminalAppMatch> resolve_terminal_app(const platform::ProcessTable& table, uint32_t pid) {
  std::string described;
  for (uint32_t p : pid_chain(table, pid)) {
    auto name = process_name(table, p);
    // Both names of one process are tried before its parent, so the nearest terminal wins over one
    // further up.
    if (name && is_known_terminal(*name)) return state::TerminalAppMatch{*name, p};
    if (auto info = table.lookup(p); info && is_known_terminal(info->program)) {
      return state::TerminalAppMatch{info->program, p};
    }
    if (!described.empty()) described += " -> ";
    described += std::to_string(p) + "(" + raw_name(table, p).value_or("?");
    if (name) described += ", gui:" + *name;
    described += ")";
  }
  log::get("terminal_focus_process")->info("[focus] terminal resolve FAILED for pid={}: chain {}", pid, described);
  return std::nullopt;
}

std::string terminal_resolve_diagnostic(const platform::ProcessTable& table, uint32_t pid) {
  const auto chain = pid_chain(table, pid);
  std::string out = "pid=" + std::to_string(pid) + " tty=None";
  if (chain.empty()) return out + " chain=<empty>";
  out += " known_terminal_apps=[";
  for (std::size_t i = 0; i < kKnownTerminalApps.size(); ++i) {
    if (i) out += ',';
    out += kKnownTerminalApps[i];
  }
  out += "] chain=";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const uint32_t p = chain[i];
    if (i) out += " -> ";
    out += std::to_string(p) + "(proc=" + raw_name(table, p).value_or("?") +
           ",ppid=" + text::debug_opt_num(parent_pid(table, p)) + ",app=" + text::debug_opt(process_name(table, p)) +
           ")";
  }
  return out;
}

state::ForegroundMatch foreground_matches_session(const platform::ForegroundWindow& windows,
                                                  const std::vector<uint32_t>& pids,
                                                  const std::vector<std::string>& hints) {
  auto w = windows.current();
  if (!w) return {false, std::nullopt};
  // From here on a miss still carries the window's handle; only a missing foreground window gives
  // none.
  const state::ForegroundMatch no{false, w->handle};
  if (!w->visible || w->owner_pid == 0 || text::is_blank(w->title)) return no;
  // The owner's pid settles it first; titles are compared only when the owner is not in the list.
  if (std::find(pids.begin(), pids.end(), w->owner_pid) != pids.end()) return {true, w->handle};
  const std::string title = lower(w->title);
  for (const auto& h : hints) {
    const std::string hint = lower(text::trim(h));
    // An empty hint would be found in any title and a single byte in a great many, so both are
    // skipped.
    if (hint.size() < 2) continue;
    if (title.find(hint) != std::string::npos) return {true, w->handle};
  }
  return no;
}

}  // namespace nimbet::tmux
