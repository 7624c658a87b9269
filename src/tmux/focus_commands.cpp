/*
 * Turns a request from the web UI into one terminal window to bring forward. Both focus commands
 * take a list of session records, pick one by label, pid or rank, and pass it to focus_record,
 * which drops repeats, resolves the terminal, logs the pick and awaits the focus attempt. The list
 * command writes its rows with the same session labels that find_session compares, so the UI can
 * send a row's id and source back unchanged. The engine and the focus object come from the
 * application's registry, and a command fails if one it needs is not there.
 */
#include "tmux/focus_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/activity_log.h"
#include "core/json_write.h"
#include "core/text.h"
#include "tmux/terminal_focus.h"

namespace nimbet::tmux {

// Trailing separators are cut first, so "/home/u/proj/" gives "proj" rather than an empty last
// part, and "C:\" gives "C:".
std::optional<std::string> path_basename(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// The first spelling stays: with "Claude" listed, a later "claude" is dropped. Only whole strings
// are compared, so "Claude Code" does not keep "Claude" out.
void push_title_hint(std::vector<std::string>& hints, std::string_view hint) {
  if (text::is_blank(hint)) return;
  if (std::any_of(hints.begin(), hints.end(), [&](const std::string& h) { return text::equals_ascii_ci(h, hint); }))
    return;
  hints.emplace_back(hint);
}

// Hints are appended after those already in the list, the more specific first. " Claude-Code "
// becomes "claude-code" and adds "Claude Code", then "Claude". A source that matches no branch
// adds nothing.
void tool_title_hints(std::string_view source, std::vector<std::string>& hints) {
  const std::string s = text::ascii_lower(text::trim(source));
  if (s == "claude" || s == "claude-code" || s == "claude code") {
    push_title_hint(hints, "Claude Code");
    push_title_hint(hints, "Claude");
  } else if (s == "codex" || s == "codex-cli" || s == "codex cli") {
    push_title_hint(hints, "codex");
  } else if (s == "opencode") {
    push_title_hint(hints, "opencode");
  } else if (s == "qwen" || s == "qwen-code" || s == "qwen code") {
    push_title_hint(hints, "qwen");
  } else if (s == "codebuddy" || s == "code-buddy" || s == "nimbet") {
    push_title_hint(hints, "CodeBuddy");
    push_title_hint(hints, "Nimbet");
  }
}

std::string session_label(const state::SessionRecord& record) { return record.session_id.value_or("default"); }

// The source is part of the key because sessions without an id share one label: "codex|default"
// and "qwen|default" stay apart.
std::string focus_key(const state::SessionRecord& record) { return record.source + "|" + session_label(record); }

bool is_focusable(const state::SessionRecord& record) {
  // A cwd of "/" alone does not count, since path_basename finds no component in it.
  return record.terminal_app || (record.cwd && path_basename(*record.cwd));
}

nlohmann::ordered_json list_active_terminals(const std::vector<state::SessionRecord>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    // This tests whether a pid is present, not its value, so hook sessions with pid 0 are still
    // listed.
    if (!r.pid || !is_focusable(r)) continue;
    std::optional<std::string> cwd_short;
    // A cwd made only of separators has no last component and is shown whole: "/" stays "/".
    if (r.cwd) cwd_short = path_basename(*r.cwd).value_or(*r.cwd);
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the reply.
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    t["session_id"] = session_label(r);
    t["source"] = r.source;
    t["state"] = state::json_name(r.state);
    t["cwd"] = json::or_null(r.cwd);
    t["cwd_short"] = json::or_null(cwd_short);
    t["pid"] = *r.pid;
    t["terminal_app"] = json::or_null(r.terminal_app);
    t["last_event_at"] = r.last_event_at;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<state::SessionRecord>::iterator find_session(std::vector<state::SessionRecord>& records,
                                                         const std::optional<std::string>& source,
                                                         std::string_view session_id) {
  // Without a source the first record with that label wins. This matters for "default", which
  // sessions of several tools can share.
  return std::find_if(records.begin(), records.end(), [&](const state::SessionRecord& r) {
    return session_label(r) == session_id && (!source || r.source == *source);
  });
}

nlohmann::ordered_json single_window_focus_status() {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["platform"] = "other";
  s["supported"] = false;
  s["permission_granted"] = false;
  s["enabled"] = false;
  s["stored"] = false;
  return s;
}

// Returns an index into the caller's vector, so the caller can move the record out. It stays valid
// only while that vector is unchanged.
std::optional<std::size_t> choose_focus_session(const std::vector<state::SessionRecord>& records) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!is_focusable(records[i])) continue;
    // Pairs compare by priority first and by time only when priorities are equal: (3, 100) beats
    // (2, 900), and (3, 200) beats (3, 100).
    auto rank = [&](std::size_t k) { return std::pair(state::state_priority(records[k].state), records[k].last_event_at); };
    if (!best || rank(i) >= rank(*best)) best = i;
  }
  return best;
}

// Settles app_pid in steps: the record's own terminal if both name and pid are known, then the
// probe's answer for the agent's pid, then the recorded terminal pid alone, and last the agent's
// pid itself. The candidate list is built afterwards from whatever was found.
FocusTarget resolve_terminal_at_click(const app::AppHandle& app, state::SessionProbe& probe,
                                      const state::SessionRecord& record) {
  FocusTarget t;
  t.terminal_hwnd = record.terminal_hwnd;
  t.cwd = record.cwd;
  if (record.cwd) t.cwd_name = path_basename(*record.cwd);
  std::optional<std::string> app_name = record.terminal_app;
  // Becomes true once app_pid has come from the record or the probe. While it is false, the
  // agent's own pid may stand in below.
  bool decided = false;
  // Both values are needed to skip the probe. A record with only the name still asks it, to learn
  // the pid.
  if (record.terminal_app && record.terminal_pid) {
    t.app_pid = record.terminal_pid;
    decided = true;
  } else if (record.pid && *record.pid != 0) {  // a hook's pid 0 names no process
    if (auto found = probe.resolve_terminal_app(*record.pid)) {
      app::push_log(app, "info", "focus",
                    fmt::format("resolved terminal at click time session={} source_pid={} app={} app_pid={}",
                                session_label(record), text::debug_opt_num(record.pid), found->name, found->pid));
      // What the record already holds takes precedence over the probe, for the name here and the
      // pid below; the probe only fills the gaps.
      if (!app_name) app_name = found->name;
      t.app_pid = record.terminal_pid ? *record.terminal_pid : found->pid;
      decided = true;
    } else if (record.terminal_pid) {
      t.app_pid = record.terminal_pid;
      decided = true;
    }
  }
  t.app = app_name.value_or("the terminal");
  if (!decided) {
    // An agent inside WSL (a "/" cwd) has a Linux pid that owns no window.
    const bool wsl_cwd = record.cwd && !record.cwd->empty() && record.cwd->front() == '/';
    // For a cwd such as "/home/u" app_pid stays empty, but the agent's pid still joins the
    // candidates below.
    if (!wsl_cwd) t.app_pid = record.pid;
  }
  // The recorded chain goes first and keeps its order; the single pids follow if new. A chain of
  // 40, 30 with pid 40 and both terminal pids 20 gives 40, 30, 20.
  if (record.pid_chain) t.pids = *record.pid_chain;
  for (const auto& p : {record.pid, t.app_pid, record.terminal_pid}) {
    if (p && std::find(t.pids.begin(), t.pids.end(), *p) == t.pids.end()) t.pids.push_back(*p);
  }
  return t;
}

void log_focus_pick(const app::AppHandle& app, const state::SessionRecord& record,
                    const std::optional<std::string>& cwd_name, bool single_window_focus) {
  app::push_log(app, "info", "focus",
                fmt::format("click -> picked session id={} state={} src={} cwd={} tty={} terminal_app={} "
                            "terminal_pid={} hint={} single_window_focus={}",
                            session_label(record), state::debug_name(record.state), record.source,
                            text::debug_opt(record.cwd), text::debug_opt(record.terminal_tty),
                            text::debug_opt(record.terminal_app), text::debug_opt_num(record.terminal_pid),
                            text::debug_opt(cwd_name), single_window_focus));
}

namespace {

// Holds shared ownership, so both objects stay alive while the coroutine that carries this struct
// is suspended, even if the registry lets go of them.
struct FocusParts {
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<TerminalFocus> focus;
};

// The engine is looked up first, so when both are absent the error names "state".
Result<FocusParts> focus_parts(app::Invocation& call) {
  auto engine = call.app.try_state<state::StateEngine>();
  if (!engine) return fail(app::state_not_managed("state", call.cmd));
  auto focus = call.app.try_state<TerminalFocus>();
  if (!focus) return fail(app::state_not_managed("focus", call.cmd));
  return FocusParts{std::move(engine), std::move(focus)};
}

// Steps shared by both focus commands once a record is chosen.
boost::asio::awaitable<app::Reply> focus_record(const app::AppHandle& app, FocusParts parts,
                                                state::SessionRecord record) {
  // Checked before the probe and any window work, so a repeat costs neither. The caller gets the
  // same null reply as after a successful focus.
  if (parts.focus->deduped(focus_key(record), app.clock().wall_ms())) {
    app::push_log(app, "info", "focus",
                  fmt::format("deduped repeated focus request for session={}", session_label(record)));
    co_return app::reply_null();
  }
  FocusTarget target = resolve_terminal_at_click(app, parts.engine->probe(), record);
  // Logged before the attempt, so the pick is on record even when focusing fails.
  log_focus_pick(app, record, target.cwd_name, parts.focus->single_window_focus());
  FocusRequest request{.terminal_hwnd = target.terminal_hwnd,
                       .app = target.app,
                       .pids = target.pids,
                       .cwd_name = target.cwd_name,
                       .cwd = target.cwd,
                       .app_pid = target.app_pid,
                       .focus_key = focus_key(record),
                       .source = record.source};
  // The parts and the record live in this coroutine's frame across the wait; `app` is a reference
  // that the awaiting command must keep valid.
  auto result = co_await focus_terminal_window(*parts.focus, std::move(request));
  // Success and failure are both reported here, before an error goes back to the caller.
  report_focus_result(app, result);
  if (!result) co_return fail(result.error());
  co_return app::reply_null();
}

}  // namespace

// Needs only the engine, so the list still works when no TerminalFocus is registered.
app::Reply list_active_terminals_command(app::Invocation& call) {
  auto engine = call.app.try_state<state::StateEngine>();
  if (!engine) return fail(app::state_not_managed("state", call.cmd));
  return app::reply_json(list_active_terminals(engine->sessions_sorted()));
}

app::Reply single_window_focus_status_command(app::Invocation&) {
  return app::reply_json(single_window_focus_status());
}

boost::asio::awaitable<app::Reply> focus_terminal_command(app::Invocation& call) {
  auto parts = focus_parts(call);
  if (!parts) co_return fail(parts.error());
  auto records = parts->engine->sessions_sorted();
  if (auto session_id = call.args.opt_text("sessionId")) {
    // One row of the terminal menu: that session, whatever its pid (hooks send 0).
    const auto source = call.args.opt_text("source");
    auto it = find_session(records, source, *session_id);
    // A named session that is gone or not focusable is an error. Falling back to the ranked choice
    // could bring another session's terminal forward.
    if (it == records.end() || !is_focusable(*it)) {
      app::push_log(call.app, "warn", "focus",
                    fmt::format("no focusable session for source={} session={}", source.value_or(""), *session_id));
      co_return fail(std::string("No focusable terminal session"));
    }
    co_return co_await focus_record(call.app, std::move(*parts), std::move(*it));
  }
  auto chosen = choose_focus_session(records);
  if (!chosen) {
    app::push_log(call.app, "warn", "focus", "no active session with resolved terminal_app");
    co_return fail(std::string("No active focusable terminal session"));
  }
  // The record is moved out of the local list, which is not read again.
  co_return co_await focus_record(call.app, std::move(*parts), std::move(records[*chosen]));
}

boost::asio::awaitable<app::Reply> focus_terminal_by_pid_command(app::Invocation& call) {
  auto parts = focus_parts(call);
  if (!parts) co_return fail(parts.error());
  const uint32_t pid = call.args.u32("pid");
  auto records = parts->engine->sessions_sorted();
  // Every hook session has pid 0: it names no process, so no one session either.
  auto it = pid == 0 ? records.end() : std::find_if(records.begin(), records.end(), [&](const state::SessionRecord& r) {
    // An absent pid equals no number, so records without one never match. The number is the
    // agent's pid, not the terminal's, and the first match in the engine's order is taken.
    return r.pid == pid;
  });
  if (it == records.end() || !is_focusable(*it)) {
    app::push_log(call.app, "warn", "focus", fmt::format("no focusable session for pid={}", pid));
    co_return fail(std::string("No focusable terminal session for pid"));
  }
  co_return co_await focus_record(call.app, std::move(*parts), std::move(*it));
}

}  // namespace nimbet::tmux
