/*
 * Walks up the process tree with ps queries and compares each ancestor with a list of terminal
 * names, falling back to environment variables when none matches. collect_launcher_info drives the
 * work and wraps the query it is given in a cache, which the parent, chain, tty and terminal
 * lookups share. The query is a function value, so a caller can supply fixed answers instead of
 * running ps. A missing or unparsable answer ends a chain or leaves a field absent.
 */
#include "launcher_info.h"

#include <charconv>
#include <map>
#include <utility>

#include "core/terminal_names.h"
#include "core/text.h"
#include "process.h"

namespace nimbet::launcher {

namespace {

constexpr std::size_t kMaxChain = 8;

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "12x" stops early and "4294967296" overflows, and
  // both give nothing.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> non_empty_text(const Env& env, std::string_view name) {
  auto v = env.get_text(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The last path component of a `ps` answer, when it names a known terminal.
std::optional<std::string> known_terminal(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  std::string_view base = *answer;
  // A program replaced on disk while it runs (an upgrade) is reported with this suffix.
  if (base.ends_with(" (deleted)")) base.remove_suffix(10);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base.empty()) return std::nullopt;
  for (auto name : terminal_app_names()) {
    // Case is ignored in the comparison, but the result keeps the spelling ps gave, not the one in
    // the list.
    if (text::equals_ascii_ci(base, name)) return std::string(base);
  }
  return std::nullopt;
}

}  // namespace

PsQuery ps_query(const Env& env) {
  // env is captured by value, so the query keeps working after the caller's Env changes or goes
  // away.
  return [env](std::string_view field, uint32_t pid) -> std::optional<std::string> {
    // The "=" after the field gives the column an empty heading, so ps prints the value without a
    // header line.
    auto r = run_captured({"ps", "-o", std::string(field) + "=", "-p", std::to_string(pid)}, env);
    if (!r || r->exit_code != 0) return std::nullopt;
    return std::string(text::trim(text::lossy(r->out)));
  };
}

const std::vector<std::string_view>& terminal_app_names() {
  // Built on the first call; later calls return the same list.
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names = {"Terminal", "iTerm", "iTerm2", "Warp",  "WezTerm", "Alacritty", "kitty",
                                           "Hyper",    "Tabby", "Ghostty", "Code", "Cursor",  "Windsurf",
                                           "wezterm-gui"};
    names.insert(names.end(), kLinuxTerminalApps.begin(), kLinuxTerminalApps.end());
    return names;
  }();
  return kNames;
}

std::optional<uint32_t> parent_pid_via_ps(uint32_t pid, const PsQuery& ps) {
  auto out = ps("ppid", pid);
  if (!out) return std::nullopt;
  return parse_u32(*out);
}

std::vector<uint32_t> launcher_pid_chain(uint32_t pid, const PsQuery& ps) {
  std::vector<uint32_t> chain{pid};
  while (chain.size() < kMaxChain) {
    uint32_t last = chain.back();
    auto parent = parent_pid_via_ps(last, ps);
    // A process that is its own parent would otherwise fill the chain with copies of one pid. If
    // 50 has parent 40 and 40 has parent 1, the chain from 50 is {50, 40}.
    if (!parent || *parent == 0 || *parent == 1 || *parent == last) break;
    chain.push_back(*parent);
  }
  return chain;
}

std::optional<std::string> terminal_app_from_env(const std::optional<std::string>& term_program,
                                                 const std::optional<std::string>& bundle_id) {
  std::string term = text::ascii_lower(term_program.value_or(""));
  std::string bundle = text::ascii_lower(bundle_id.value_or(""));
  auto contains = [&](std::string_view needle) { return term.find(needle) != std::string::npos; };
  if (term == "tabby" || bundle == "org.tabby") return "Tabby";
  if (term == "apple_terminal" || bundle == "com.apple.terminal") return "Terminal";
  if (term == "iterm.app" || bundle == "com.googlecode.iterm2") return "iTerm2";
  // The tests above need the whole name, while this one and the next two accept it anywhere:
  // "WarpTerminal" is lowered to "warpterminal" and gives "Warp".
  if (contains("warp")) return "Warp";
  if (contains("wezterm")) return "WezTerm";
  if (contains("vscode")) return "Code";
  if (bundle == "com.microsoft.vscode") return "Code";
  return std::nullopt;
}

LauncherInfo collect_launcher_info(uint32_t pid, const Env& env, const PsQuery& ps_uncached) {
  // The parent's chain repeats the launcher's: ask `ps` once per question (each run costs
  // a process start).
  std::map<std::pair<std::string, uint32_t>, std::optional<std::string>> answers;
  PsQuery ps = [&](std::string_view field, uint32_t p) {
    auto key = std::make_pair(std::string(field), p);
    auto it = answers.find(key);
    // Failed queries are stored too, as absent answers, so they are not run again.
    if (it == answers.end()) it = answers.emplace(key, ps_uncached(field, p)).first;
    return it->second;
  };
  LauncherInfo info;
  info.pid = pid;
  info.parent_pid = parent_pid_via_ps(pid, ps);
  info.pid_chain = launcher_pid_chain(pid, ps);
  // ps prints a question mark or two for a process without a controlling terminal.
  if (auto tty = ps("tty", pid); tty && !tty->empty() && *tty != "?" && *tty != "??") info.tty = *tty;
  info.term_program = non_empty_text(env, "TERM_PROGRAM");
  info.bundle_id = non_empty_text(env, "__CFBundleIdentifier");
  if (info.parent_pid) {
    // Starts at the parent, so the launcher itself is never taken for a terminal, and the nearest
    // match wins. This chain has its own limit of 8, so it can reach one ancestor beyond
    // info.pid_chain.
    for (uint32_t ancestor : launcher_pid_chain(*info.parent_pid, ps)) {
      // The name it runs under, else the file it runs: a terminal started through a link
      // (x-terminal-emulator) or with a name longer than 15 bytes (gnome-terminal-server) is
      // known by its program.
      for (std::string_view field : {"comm", "exe"}) {
        if (auto known = known_terminal(ps(field, ancestor))) {
          info.terminal_app = std::move(known);
          info.terminal_pid = ancestor;
          return info;
        }
      }
    }
  }
  // The environment yields only a name, so terminal_pid stays absent on this path.
  info.terminal_app = terminal_app_from_env(info.term_program, info.bundle_id);
  return info;
}

}  // namespace nimbet::launcher
