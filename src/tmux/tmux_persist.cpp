/*
 * Builds the bridge and saves its controllable bindings to a file through one writer thread.
 * persist_bindings takes a snapshot under the bindings lock, queues the write while still holding
 * it, and stays suspended until the writer hands back the status. binding_from_persisted goes the
 * other way, from a saved entry to a new binding.
 */
#include "tmux/tmux_persist.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files.h"
#include "core/held_resumption.h"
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
  // join() lets writes that are already queued finish, so destroying the writer can block for that
  // long; the pool's own destructor would stop it first and could drop them.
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

TmuxBinding binding_from_persisted(const PersistedSession& s) {
  return new_tmux_binding(s.tmux_name, s.ai_session_id, s.tool, s.cwd, s.launcher, s.spawned_at);
}

namespace {

std::vector<PersistedSession> controllable_snapshot(const BindingMap& bindings) {
  std::vector<PersistedSession> out;
  for (const auto& [id, b] : bindings) {
    // The file is replaced as a whole, so leaving a binding out here also removes its earlier
    // entry with the next write.
    if (!b.controllable) continue;
    out.push_back({b.tmux_name, b.ai_session_id, b.tool, b.cwd, b.launcher, b.spawned_at});
  }
  return out;
}

}  // namespace

asio::awaitable<void> persist_bindings(TmuxBridge& bridge) {
  Status st = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      [&bridge](auto handler) {
        // Taking the snapshot and posting it must stay inside one hold of the lock. If it were
        // released between the two, a caller with snapshot 1 could queue after a caller with
        // snapshot 2, and the older content would stay in the file.
        bridge.with_bindings([&](const BindingMap& m) {
          // The write may still run when the runtime ends: the caller is then dropped with it.
          asio::post(bridge.persist_writer().pool,
                     [snapshot = controllable_snapshot(m), path = bridge.persist_path(),
                      hook = bridge.options().before_rename,
                      resumption = HeldResumption<Status>::hold(std::move(handler))]() mutable {
                       // Runs on the writer thread with the captured snapshot and path, not the
                       // live map, so the bindings lock is not needed during the disk write.
                       resumption->resume(files::write_atomic(path, persisted_sessions_text(snapshot), hook));
                     });
        });
      },
      asio::use_awaitable);
  if (!st) log::get("app_lib::tmux_persist")->warn("[NT_TRACE][tmux:persist_failed] err={}", st.error());
}

}  // namespace nimbet::tmux
