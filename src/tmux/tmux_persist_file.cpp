// The bindings file's text: written and read without touching the bridge or any executor.
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "tmux/tmux_persist.h"

namespace nimbet::tmux {

// Every field is assigned whatever it holds, so the nine keys are present in each object.
// ordered_json keeps insertion order, so the assignments here set the order in the file. The key
// names must stay equal to those in kLauncherSpec and to the lookups in parse_persisted_sessions.
nlohmann::ordered_json launcher_meta_json(const LauncherTerminalMeta& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["launcher_pid"] = json::or_null(m.launcher_pid);
  j["launcher_parent_pid"] = json::or_null(m.launcher_parent_pid);
  j["launcher_tty"] = json::or_null(m.launcher_tty);
  j["launcher_term_program"] = json::or_null(m.launcher_term_program);
  j["launcher_bundle_id"] = json::or_null(m.launcher_bundle_id);
  j["launcher_terminal_app"] = json::or_null(m.launcher_terminal_app);
  j["launcher_terminal_pid"] = json::or_null(m.launcher_terminal_pid);
  j["launcher_pid_chain"] = json::or_null(m.launcher_pid_chain);
  j["launcher_terminal_hwnd"] = json::or_null(m.launcher_terminal_hwnd);
  return j;
}

// Starts from an explicit array, so an empty vector is written as an empty list and not as null.
// Entries keep the order of the vector.
std::string persisted_sessions_text(const std::vector<PersistedSession>& sessions) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["tmux_name"] = s.tmux_name;
    e["ai_session_id"] = s.ai_session_id;
    e["tool"] = s.tool;
    e["cwd"] = s.cwd;
    // The explicit ordered_json around nullptr gives both branches of the conditional the same
    // type.
    e["launcher"] = s.launcher ? launcher_meta_json(*s.launcher) : nlohmann::ordered_json(nullptr);
    e["spawned_at"] = s.spawned_at;
    array.push_back(std::move(e));
  }
  return json::pretty(array);
}

namespace {

using json::IntType;

// Array elements have no key of their own, hence the empty name.
const json::FieldSpec kPid = json::integer("", IntType::U32, true);

// These fields leave out the trailing true that kPersistedSpec passes, and the parser reads them
// through opt, which accepts a missing key. The integer widths match the types it asks for: U32
// for the pids and I64 for the window handle.
const json::RecordSpec kLauncherSpec{
    "LauncherTerminalMeta",
    {json::integer("launcher_pid", IntType::U32), json::integer("launcher_parent_pid", IntType::U32),
     json::str("launcher_tty"), json::str("launcher_term_program"), json::str("launcher_bundle_id"),
     json::str("launcher_terminal_app"), json::integer("launcher_terminal_pid", IntType::U32),
     json::array("launcher_pid_chain", kPid), json::integer("launcher_terminal_hwnd", IntType::I64)}};

// The five fields marked true are the ones the parser reads with at(), which throws on a missing
// key. The launcher is not marked and is looked up with find().
const json::RecordSpec kPersistedSpec{
    "PersistedSession",
    {json::str("tmux_name", true), json::str("ai_session_id", true), json::str("tool", true), json::str("cwd", true),
     json::record("launcher", kLauncherSpec), json::integer("spawned_at", IntType::U64, true)}};

// Built from the specs above. Objects at namespace scope in one source file are initialised in
// order of declaration, so these must stay below them.
const json::FieldSpec kEntry = json::record("", kPersistedSpec, true);
const json::FieldSpec kFile = json::array("", kEntry, true);

// get<T>() throws on a value of another type, so this relies on the spec check having run first.
template <class T>
std::optional<T> opt(const nlohmann::json& v, const char* key) {
  if (auto it = v.find(key); it != v.end()) return it->get<T>();
  return std::nullopt;
}

}  // namespace

// The whole text is checked against kFile before an entry is built, so a failure returns the
// reader's error and no partial list. Entries keep the file's order, and repeated ids are not
// merged here.
Result<std::vector<PersistedSession>> parse_persisted_sessions(std::string_view bytes) {
  auto value = json::read_value(bytes, kFile);
  if (!value) return fail(std::move(value.error()));
  std::vector<PersistedSession> out;
  for (const auto& e : *value) {
    PersistedSession s;
    s.tmux_name = e.at("tmux_name").get<std::string>();
    s.ai_session_id = e.at("ai_session_id").get<std::string>();
    s.tool = e.at("tool").get<std::string>();
    s.cwd = e.at("cwd").get<std::string>();
    s.spawned_at = e.at("spawned_at").get<uint64_t>();
    // A launcher object with no known keys still gives metadata, with its fields empty; only a
    // missing key leaves s.launcher unset.
    if (auto it = e.find("launcher"); it != e.end()) {
      const nlohmann::json& l = *it;
      LauncherTerminalMeta m;
      m.launcher_pid = opt<uint32_t>(l, "launcher_pid");
      m.launcher_parent_pid = opt<uint32_t>(l, "launcher_parent_pid");
      m.launcher_tty = opt<std::string>(l, "launcher_tty");
      m.launcher_term_program = opt<std::string>(l, "launcher_term_program");
      m.launcher_bundle_id = opt<std::string>(l, "launcher_bundle_id");
      m.launcher_terminal_app = opt<std::string>(l, "launcher_terminal_app");
      m.launcher_terminal_pid = opt<uint32_t>(l, "launcher_terminal_pid");
      m.launcher_pid_chain = opt<std::vector<uint32_t>>(l, "launcher_pid_chain");
      m.launcher_terminal_hwnd = opt<int64_t>(l, "launcher_terminal_hwnd");
      s.launcher = std::move(m);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace nimbet::tmux
