/*
 * Reads the two launcher requests against declared field lists and answers them from the bridge's
 * two maps. A registration is traced and then stored as pending under its tmux name; a lookup
 * searches the bindings for that name and returns the agent session bound to it. The handler
 * bodies are plain functions, and thin coroutines around them deal with an absent bridge. Map
 * access happens inside callbacks given to the bridge, and what the reply needs is copied out of
 * them.
 */
#include "tmux/http_tmux.h"

#include "app/activity_log.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http_server.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

namespace {

using json::IntType;

// The field may be left out, but an explicit null does not count as leaving it out.
json::FieldSpec text_with_default(std::string_view name) {
  json::FieldSpec f = json::str(name);
  f.null_is_absent = false;
  return f;
}

// Describes one element of launcher_pid_chain. It must stay above kRegisterSpec, which copies or
// reads it during static initialisation, and that runs in order of definition.
const json::FieldSpec kPid = json::integer("", IntType::U32, true);

// Each integer type here must agree with the type read_tmux_register_request asks for under the
// same key: get<T> narrows a number that is too large without any check.
const json::RecordSpec kRegisterSpec{
    "TmuxRegisterRequest",
    {json::str("tmux_name", true), json::str("tool", true), text_with_default("cwd"),
     json::integer("launcher_pid", IntType::U32), json::integer("launcher_parent_pid", IntType::U32),
     json::str("launcher_tty"), json::str("launcher_term_program"), json::str("launcher_bundle_id"),
     json::str("launcher_terminal_app"), json::integer("launcher_terminal_pid", IntType::U32),
     json::array("launcher_pid_chain", kPid), json::integer("launcher_terminal_hwnd", IntType::I64)}};

const json::RecordSpec kLookupSpec{"TmuxLookupRequest", {json::str("tmux_name", true)}};

// Only a missing key gives none. A value that is present goes to get<T>, which throws when its
// kind does not fit, so the field list must have been applied first.
template <class T>
std::optional<T> opt(const json::Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

Result<TmuxRegisterRequest> read_tmux_register_request(std::string_view body) {
  auto v = json::read_record(body, kRegisterSpec);
  if (!v) return fail(v.error());
  TmuxRegisterRequest r;
  // tmux_name and tool are marked as required in kRegisterSpec, so a record that was accepted has
  // both and they are read without opt.
  r.tmux_name = (*v)["tmux_name"].get<std::string>();
  r.tool = (*v)["tool"].get<std::string>();
  r.cwd = opt<std::string>(*v, "cwd").value_or("");
  auto& m = r.launcher;
  m.launcher_pid = opt<uint32_t>(*v, "launcher_pid");
  m.launcher_parent_pid = opt<uint32_t>(*v, "launcher_parent_pid");
  m.launcher_tty = opt<std::string>(*v, "launcher_tty");
  m.launcher_term_program = opt<std::string>(*v, "launcher_term_program");
  m.launcher_bundle_id = opt<std::string>(*v, "launcher_bundle_id");
  m.launcher_terminal_app = opt<std::string>(*v, "launcher_terminal_app");
  m.launcher_terminal_pid = opt<uint32_t>(*v, "launcher_terminal_pid");
  m.launcher_pid_chain = opt<std::vector<uint32_t>>(*v, "launcher_pid_chain");
  m.launcher_terminal_hwnd = opt<int64_t>(*v, "launcher_terminal_hwnd");
  return r;
}

Result<TmuxLookupRequest> read_tmux_lookup_request(std::string_view body) {
  auto v = json::read_record(body, kLookupSpec);
  if (!v) return fail(v.error());
  return TmuxLookupRequest{(*v)["tmux_name"].get<std::string>()};
}

http::Reply tmux_register(const app::AppHandle& app, TmuxBridge& bridge, const TmuxRegisterRequest& request) {
  const std::string trace = "[NT_TRACE][desktop:tmux_register_http] tmux_name=" + request.tmux_name +
                            " tool=" + request.tool + " cwd=" + request.cwd +
                            " launcher_pid=" + text::debug_opt_num(request.launcher.launcher_pid) +
                            " launcher_tty=" + text::debug_opt(request.launcher.launcher_tty);
  log::get("http_tmux")->info("{}", trace);
  app::push_log(app, "info", "tmux", trace);

  std::optional<state::LauncherTerminalMeta> meta;
  // A request with no launcher details is stored as having no metadata, rather than as a struct of
  // empty fields.
  if (!state::launcher_meta_is_empty(request.launcher)) meta = request.launcher;
  // These texts are made before the lock is taken, so the locked part does only map work. Without
  // metadata all three read "None".
  const std::string app_text = meta ? text::debug_opt(meta->launcher_terminal_app) : "None";
  const std::string pid_text = meta ? text::debug_opt_num(meta->launcher_terminal_pid) : "None";
  const std::string tty_text = meta ? text::debug_opt(meta->launcher_tty) : "None";

  bridge.with_pending([&](PendingMap& pending) {
    // One clock reading serves both the pruning and the new entry's time. Registering a name again
    // replaces the whole entry: "a" with codex and then "a" with claude leaves only the claude
    // one, with the later time.
    const uint64_t now = bridge.now_secs();
    prune_stale_pendings(pending, now);
    pending.insert_or_assign(request.tmux_name, new_pending_registration(request.tool, request.cwd, meta, now));
  });
  // Written right after the lock is released: the lock is never held across I/O.
  log::get("app_lib::tmux_bridge")
      ->info("[NT_TRACE][tmux:register] tmux_name={} tool={} cwd={} launcher_app={} launcher_pid={} launcher_tty={}",
             request.tmux_name, request.tool, request.cwd, app_text, pid_text, tty_text);
  return http::json_reply(R"({"status":"registered"})");
}

http::Reply tmux_lookup(const TmuxBridge& bridge, const TmuxLookupRequest& request) {
  // Returns copies of the two strings, because references into the map would not be protected once
  // the callback ends. The map is not keyed by tmux name, so this is a linear search, and the
  // first match in map order wins.
  auto found = bridge.with_bindings([&](const BindingMap& bindings) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto& [id, binding] : bindings) {
      if (binding.tmux_name == request.tmux_name) return std::make_pair(binding.ai_session_id, binding.tool);
    }
    return std::nullopt;
  });
  nlohmann::json reply;  // keys in ascending order
  reply["found"] = found.has_value();
  // The two session fields appear only on a match; an unknown name is answered with "found" false
  // alone, not with an error.
  if (found) {
    reply["ai_session_id"] = found->first;
    reply["tool"] = found->second;
  }
  return http::json_reply(json::compact(reply));
}

// The bridge and the request are taken by value so that the coroutine's frame owns them while it
// runs; `app` remains a reference.
boost::asio::awaitable<http::Reply> post_tmux_register(const app::AppHandle& app, std::shared_ptr<TmuxBridge> bridge,
                                                       TmuxRegisterRequest request) {
  if (!bridge) co_return http::text_reply(503, "terminal bridge unavailable");
  co_return tmux_register(app, *bridge, request);
}

boost::asio::awaitable<http::Reply> post_tmux_lookup(std::shared_ptr<TmuxBridge> bridge, TmuxLookupRequest request) {
  if (!bridge) co_return http::text_reply(503, "terminal bridge unavailable");
  co_return tmux_lookup(*bridge, request);
}

// The handlers hold shared copies of the bridge, which keeps it alive as long as the routes. A
// null bridge is accepted here: the routes still exist, and the coroutines above answer 503.
void add_tmux_routes(http::RouteTable& routes, const app::AppHandle& app, std::shared_ptr<TmuxBridge> bridge) {
  routes.add_post_json<TmuxRegisterRequest>(
      "/tmux/register", [](std::string_view body) { return read_tmux_register_request(body); },
      [&app, bridge](TmuxRegisterRequest r) { return post_tmux_register(app, bridge, std::move(r)); });
  routes.add_post_json<TmuxLookupRequest>(
      "/tmux/lookup", [](std::string_view body) { return read_tmux_lookup_request(body); },
      [bridge](TmuxLookupRequest r) { return post_tmux_lookup(bridge, std::move(r)); });
}

}  // namespace nimbet::tmux
