#include "tmux/tmux_persist.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "platform/paths.h"
#include "state/session_history.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

// One thread: writes leave in the order they were queued, and they are queued under the
// bindings lock, in the order their snapshots were taken.
struct TmuxBridge::PersistWriter {
  asio::thread_pool pool{1};
  ~PersistWriter() { pool.join(); }
};

// Defined here, where the writer is a complete type.
TmuxBridge::TmuxBridge(std::filesystem::path persist_path, std::shared_ptr<platform::ProcessRunner> runner,
                       const Clock& clock, Options options)
    : persist_path_(std::move(persist_path)),
      runner_(std::move(runner)),
      clock_(clock),
      options_(std::move(options)),
      writer_(std::make_unique<PersistWriter>()) {}

TmuxBridge::TmuxBridge()
    : TmuxBridge(state::sessions_dir(paths::nimbet_home_dir()) / kPersistFileName,
                 std::make_shared<platform::LinuxProcessRunner>(), SystemClock::instance()) {}

TmuxBridge::~TmuxBridge() = default;

std::shared_ptr<TmuxBridge> new_tmux_bridge(const std::filesystem::path& sessions_folder,
                                            std::shared_ptr<platform::ProcessRunner> runner, const Clock& clock,
                                            TmuxBridge::Options options) {
  if (!runner) runner = std::make_shared<platform::LinuxProcessRunner>();
  return std::make_shared<TmuxBridge>(sessions_folder / kPersistFileName, std::move(runner), clock,
                                      std::move(options));
}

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

std::string persisted_sessions_text(const std::vector<PersistedSession>& sessions) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["tmux_name"] = s.tmux_name;
    e["ai_session_id"] = s.ai_session_id;
    e["tool"] = s.tool;
    e["cwd"] = s.cwd;
    e["launcher"] = s.launcher ? launcher_meta_json(*s.launcher) : nlohmann::ordered_json(nullptr);
    e["spawned_at"] = s.spawned_at;
    array.push_back(std::move(e));
  }
  return json::pretty(array);
}

namespace {

using json::IntType;

const json::FieldSpec kPid = json::integer("", IntType::U32, true);

const json::RecordSpec kLauncherSpec{
    "LauncherTerminalMeta",
    {json::integer("launcher_pid", IntType::U32), json::integer("launcher_parent_pid", IntType::U32),
     json::str("launcher_tty"), json::str("launcher_term_program"), json::str("launcher_bundle_id"),
     json::str("launcher_terminal_app"), json::integer("launcher_terminal_pid", IntType::U32),
     json::array("launcher_pid_chain", kPid), json::integer("launcher_terminal_hwnd", IntType::I64)}};

const json::RecordSpec kPersistedSpec{
    "PersistedSession",
    {json::str("tmux_name", true), json::str("ai_session_id", true), json::str("tool", true), json::str("cwd", true),
     json::record("launcher", kLauncherSpec), json::integer("spawned_at", IntType::U64, true)}};

const json::FieldSpec kEntry = json::record("", kPersistedSpec, true);
const json::FieldSpec kFile = json::array("", kEntry, true);

template <class T>
std::optional<T> opt(const nlohmann::json& v, const char* key) {
  if (auto it = v.find(key); it != v.end()) return it->get<T>();
  return std::nullopt;
}

}  // namespace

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

TmuxBinding binding_from_persisted(const PersistedSession& s) {
  return new_tmux_binding(s.tmux_name, s.ai_session_id, s.tool, s.cwd, s.launcher, s.spawned_at);
}

namespace {

std::vector<PersistedSession> controllable_snapshot(const BindingMap& bindings) {
  std::vector<PersistedSession> out;
  for (const auto& [id, b] : bindings) {
    if (!b.controllable) continue;
    out.push_back({b.tmux_name, b.ai_session_id, b.tool, b.cwd, b.launcher, b.spawned_at});
  }
  return out;
}

}  // namespace

asio::awaitable<void> persist_bindings(TmuxBridge& bridge) {
  Status st = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      [&bridge](auto handler) {
        bridge.with_bindings([&](const BindingMap& m) {
          asio::post(bridge.persist_writer().pool,
                     [snapshot = controllable_snapshot(m), path = bridge.persist_path(),
                      hook = bridge.options().before_rename, handler = std::move(handler)]() mutable {
                       Status written = files::write_atomic(path, persisted_sessions_text(snapshot), hook);
                       auto ex = asio::get_associated_executor(handler);
                       asio::post(ex, [handler = std::move(handler), written = std::move(written)]() mutable {
                         std::move(handler)(std::move(written));
                       });
                     });
        });
      },
      asio::use_awaitable);
  if (!st) log::get("tmux_persist")->warn("[NT_TRACE][tmux:persist_failed] err={}", st.error());
}

}  // namespace nimbet::tmux
