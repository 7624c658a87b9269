/*
 * Brings the bridge's state back in line with the tmux sessions that exist, and builds the idle
 * states sent for them. Restoring asks tmux about each saved entry before filling the binding map;
 * the recover scan skips names bound by then, so it belongs after the restore, or saved sessions
 * would be registered as pending too. Seeding later walks the same bindings. The binding and
 * pending maps are reached only inside with_bindings and with_pending callbacks, which do not
 * await, so what one callback saw may have changed after the next wait.
 */
#include "tmux/tmux_restore.h"

#include <array>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_live.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_profiles.h"

namespace nimbet::tmux {

namespace {

// Compared with the whole command name. The forms with a dash are there because a login shell is
// commonly started with a dash before its name.
constexpr std::array<std::string_view, 8> kShells = {"sh", "zsh", "-sh", "-zsh", "bash", "fish", "-bash", "login"};

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Unknown is kept apart from Gone because the restore keeps the first and drops the second.
enum class Liveness { Alive, Gone, Unknown };

// The first pane line "{dead} {command}": alive unless dead, missing or running a shell.
bool runs_agent(std::string_view panes) {
  auto line = first_nonblank_line(panes);
  if (!line) return false;
  std::string_view l = *line;
  const auto blank = l.find(' ');
  const auto dead = l.substr(0, blank);
  // "0 node" gives the command "node" and counts as an agent, "0 zsh" does not. A line without a
  // blank has an empty command, which equals no shell name, so only the dead flag decides.
  const auto command = blank == std::string_view::npos ? std::string_view() : trim(l.substr(blank + 1));
  if (dead == "1") return false;
  for (auto shell : kShells)
    if (command == shell) return false;
  return true;
}

// Judges the first pane of the session: dead or a shell is gone; so is any answer of tmux
// itself (an error exit, no line). Unknown only when tmux could not be asked at all.
boost::asio::awaitable<std::pair<Liveness, std::string>> judge_session(TmuxBridge& bridge, const std::string& name) {
  std::vector<std::string> args{"list-panes", "-t", session_target(name), "-F", "#{pane_dead} #{pane_current_command}"};
  auto out = co_await run_tmux_detailed(bridge.runner(), std::move(args));
  if (!out) {
    const auto kind = out.error().kind;
    co_return std::pair{kind == TmuxFailure::Kind::Failed ? Liveness::Gone : Liveness::Unknown, out.error().text};
  }
  co_return std::pair{runs_agent(*out) ? Liveness::Alive : Liveness::Gone, std::string()};
}

}  // namespace

boost::asio::awaitable<std::size_t> restore_bindings(TmuxBridge& bridge) {
  auto persist_log = log::get("app_lib::tmux_persist");
  std::vector<PersistedSession> entries;
  // A file that cannot be read leaves the entries empty without a log line; one that is read but
  // does not parse is logged.
  if (auto bytes = files::read_file(bridge.persist_path())) {
    if (auto parsed = parse_persisted_sessions(*bytes)) {
      entries = std::move(*parsed);
    } else {
      persist_log->warn("[NT_TRACE][tmux:restore_parse_failed] err={}", parsed.error());
    }
  }
  // Collected outside the map, because judging an entry waits on tmux and the map's callback
  // cannot await.
  std::vector<TmuxBinding> restored;
  for (const auto& e : entries) {
    auto [liveness, error] = co_await judge_session(bridge, e.tmux_name);
    switch (liveness) {
      case Liveness::Alive:
        persist_log->info("[NT_TRACE][tmux:restore] ai_session={} tmux_name={} tool={}", e.ai_session_id, e.tmux_name,
                          e.tool);
        break;
      case Liveness::Unknown:
        // Kept as saved: a start without a working tmux must not erase the bindings.
        persist_log->warn("[NT_TRACE][tmux:restore_unverified] ai_session={} tmux_name={} err={}", e.ai_session_id,
                          e.tmux_name, error);
        break;
      case Liveness::Gone:
        persist_log->info("[NT_TRACE][tmux:restore_skip] ai_session={} tmux_name={} reason=no_live_cli",
                          e.ai_session_id, e.tmux_name);
        // Continues the loop over the entries, so the binding is not added; the other cases break
        // out of the switch and reach push_back.
        continue;
    }
    restored.push_back(binding_from_persisted(e));
  }
  // Counts entries, not distinct ids. When two entries share an id, both are counted and the later
  // one replaces the earlier in the map.
  const auto count = restored.size();
  bridge.with_bindings([&](BindingMap& bindings) {
    for (auto& b : restored) bindings.insert_or_assign(b.ai_session_id, std::move(b));
  });
  log::get("app_lib::tmux_bridge")->info("[NT_TRACE][tmux:restore_done] restored={}", count);
  // Must follow the update of the map, since the file is rewritten from it; this is how entries
  // judged gone leave the file.
  co_await persist_bindings(bridge);
  co_return count;
}

// "NAME=" gives an empty string, not none. tmux prints a variable marked for removal as "-NAME",
// which does not start with the prefix and so gives none.
std::optional<std::string> env_line_value(std::string_view output, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  while (!output.empty()) {
    const auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

boost::asio::awaitable<std::size_t> recover_launcher_sessions(TmuxBridge& bridge) {
  auto lg = log::get("app_lib::tmux_bridge");
  std::vector<std::string> list_args{"list-sessions", "-F", "#{session_name}"};
  auto listed = co_await run_tmux(bridge.runner(), std::move(list_args));
  if (!listed) {
    lg->debug("[NT_TRACE][tmux:recover_scan_skip] err={}", listed.error());
    co_return 0;
  }
  std::size_t recovered = 0;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string name(trim(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!is_launcher_session_name(name)) continue;
    // Only a controllable binding holds the name; a session known just by an uncontrollable one
    // can be registered again.
    const bool bound = bridge.with_bindings([&](const BindingMap& bindings) {
      for (const auto& [_, b] : bindings)
        if (b.controllable && b.tmux_name == name) return true;
      return false;
    });
    if (bound) continue;
    // Spares the tmux calls below for a name already pending. It does not settle the matter, as
    // the map can change during those waits.
    if (bridge.with_pending([&](const PendingMap& p) { return p.contains(name); })) continue;
    std::vector<std::string> env_args{"show-environment", "-t", session_target(name), std::string(kLauncherSessionVar)};
    auto env = co_await run_tmux(bridge.runner(), std::move(env_args));
    if (!env) continue;
    // A session must carry its own name in the variable: one named nt-1a2b3c4d whose variable says
    // nt-99999999 is skipped, and so is one without the variable.
    if (env_line_value(*env, kLauncherSessionVar) != name) continue;
    std::string cwd;
    std::vector<std::string> path_args{"display-message", "-p", "-t", session_target(name), "#{pane_current_path}"};
    // A failed path query leaves cwd empty and does not stop the recovery.
    if (auto path = co_await run_tmux(bridge.runner(), std::move(path_args))) {
      cwd = first_nonblank_line(*path).value_or("");
    }
    const auto now = bridge.now_secs();
    const bool added = bridge.with_pending([&](PendingMap& pending) {
      // Pruning comes before the lookup, so an entry it removes no longer blocks the name. The
      // lookup and the insertion share one callback, which keeps another registration from coming
      // between them.
      prune_stale_pendings(pending, now);
      if (pending.contains(name)) return false;
      pending.emplace(name, new_pending_registration("", cwd, std::nullopt, now));
      return true;
    });
    if (!added) continue;
    ++recovered;
    lg->info("[NT_TRACE][tmux:recover_pending] tmux_name={} cwd={}", name, cwd.empty() ? "-" : cwd);
  }
  co_return recovered;
}

// The object keeps insertion order, so a new key must be assigned at its alphabetical place.
std::string relay_seed_state(const TmuxBinding& binding, int64_t ts_ms) {
  // Keys written in ascending order; the slash commands keep their own order.
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["controllable"] = true;
  state["cwd"] = binding.cwd;
  state["secondary"] = true;
  state["session_id"] = binding.ai_session_id;
  const auto profile = tools::slash_commands_json(binding.tool);
  // The key is left out, not written as null, when the tool's profile has no slash commands.
  if (profile.contains("slash_commands")) state["slash_commands"] = profile["slash_commands"];
  state["src"] = binding.tool;
  state["state"] = "idle";
  state["ts"] = ts_ms;
  state["turn_start"] = true;
  return state.dump() + "\n";
}

boost::asio::awaitable<std::vector<std::string>> collect_relay_seeds(TmuxBridge& bridge,
                                                                     const std::set<std::string>& replayed,
                                                                     int64_t ts_ms) {
  // Copies the bindings out, since the loop below waits on tmux for each one and cannot hold on to
  // the map meanwhile. A seed therefore shows the binding as it was when copied.
  auto candidates = bridge.with_bindings([&](const BindingMap& bindings) {
    std::vector<TmuxBinding> out;
    for (const auto& [id, b] : bindings)
      if (b.controllable && !replayed.contains(id)) out.push_back(b);
    return out;
  });
  std::vector<std::string> seeds;
  auto lg = log::get("app_lib::tmux_bridge");
  for (const auto& b : candidates) {
    auto pane = co_await lookup_live_pane(bridge.runner(), b.tmux_name);
    switch (pane.state) {
      case PaneLookup::State::Live:
        seeds.push_back(relay_seed_state(b, ts_ms));
        lg->info("[NT_TRACE][tmux:relay_route_seed] ai_session={} tmux_name={} tool={}", b.ai_session_id, b.tmux_name,
                 b.tool);
        break;
      case PaneLookup::State::None:
        // Once marked, the binding fails the controllable test above, so later calls do not ask
        // tmux about it again.
        co_await mark_uncontrollable(bridge, b.ai_session_id);
        break;
      // No seed and no mark: the binding stays controllable, and the next call asks again.
      case PaneLookup::State::Unknown:
        lg->warn("[NT_TRACE][tmux:relay_route_seed_skip] ai_session={} tmux_name={} reason=tmux_unavailable err={}",
                 b.ai_session_id, b.tmux_name, pane.error);
        break;
    }
  }
  co_return seeds;
}

}  // namespace nimbet::tmux
