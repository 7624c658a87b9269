/*
 * Polls the transcript of a session that waits for an approval and cancels the session's requests
 * once newly appended text shows that the user rejected the call in the terminal.
 * start_permission_watcher spawns the task detached on the background executor, and the task holds
 * the shared state itself. Between polls it keeps only a byte offset, so that each stretch of the
 * file is searched once. It ends when the session has nothing pending or after the first rejection
 * found.
 */
#include "permission/permission_watcher.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/activity_log.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timer_wait.h"
#include "permission/permission_state.h"
#include "permission/approval_commands.h"
#include "permission/approval_queue.h"

namespace nimbet::permission {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> watcher_log() { return log::get(kWatcherLogTarget); }

// The file's length, or none when it cannot be read (a path holding a NUL names no file:
// the file system calls would silently cut it there).
std::optional<uint64_t> file_length(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  // A directory counts as an empty file: its length never passes the offset, so the watcher reads
  // nothing and ends with the session's last pending request.
  if (std::filesystem::is_directory(status)) return uint64_t{0};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(size);
}

// Exactly `count` bytes from `offset`, or none when the file cannot be opened, moved in or
// ends early.
std::optional<std::string> read_range(const std::string& path, uint64_t offset, uint64_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(count), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // If the file shrank after its length was taken, fewer bytes arrive and the partial text is
  // dropped.
  if (static_cast<uint64_t>(in.gcount()) != count) return std::nullopt;
  return bytes;
}

bool session_has_pending(SharedApprovalQueue& queue, const std::string& session_id) {
  return queue.with_lock([&](ApprovalQueue& q) { return q.pending_count_for_session(session_id) > 0; });
}

}  // namespace

bool holds_rejection(std::string_view text) {
  return text.find(kRejectionToolUse) != std::string_view::npos ||
         text.find(kRejectionInterrupt) != std::string_view::npos;
}

void start_permission_watcher(const std::shared_ptr<PermissionState>& state, const PermissionRequest& request) {
  if (!request.transcript_path) return;
  // The id and the path are copied into the task, so `request` may go away as soon as this
  // returns.
  asio::co_spawn(state->background, permission_watcher_task(state, request.session_id, *request.transcript_path),
                 asio::detached);
}

asio::awaitable<void> permission_watcher_task(std::shared_ptr<PermissionState> state, std::string session_id,
                                              std::string transcript_path) {
  auto log = watcher_log();
  auto start = file_length(transcript_path);
  // Without a readable file at the start there is no watching; one that appears later is not
  // picked up.
  if (!start) co_return;
  uint64_t offset = *start;

  co_await wait_on(state->timer, kWatcherFirstCheck);
  // Text written during the first wait is skipped: with 1000 bytes at the start and 1200 now, the
  // search begins at byte 1200. If the length cannot be read now, the first one stays.
  if (auto now = file_length(transcript_path)) offset = *now;
  log->info("[CHAIN] watcher started for session {}", session_id);

  for (;;) {
    co_await wait_on(state->timer, kWatcherPeriod);
    // The test is per session, not per request, so the watcher goes on while another request of
    // the same session waits.
    if (!session_has_pending(*state->approvals, session_id)) {
      log->info("[CHAIN] watcher: approval already resolved, exiting");
      co_return;
    }
    auto length = file_length(transcript_path);
    // The offset never moves back: at 1200, a file rewritten to 300 bytes is ignored until it
    // grows past 1200 again.
    if (!length || *length <= offset) continue;
    auto bytes = read_range(transcript_path, offset, *length - offset);
    if (!bytes) continue;
    // Moved only after a successful read, so a failed one is retried from the same place in the
    // next period.
    offset = *length;
    if (!holds_rejection(text::lossy(*bytes))) continue;

    log->info("[CHAIN] watcher: detected user rejection for session {}", session_id);
    auto ids = state->approvals->with_lock([&](ApprovalQueue& q) { return q.cancel_by_session(session_id); });
    // The lock was released after the pending check, so the last request may have been decided
    // since; with nothing cancelled there is nothing to report.
    if (!ids.empty()) {
      const std::string list = trace_id_list(ids);
      log->warn("[NT_TRACE][approval:deny_origin] origin=transcript_user_rejected session={} ids={} transcript={}",
                session_id, list, transcript_path);
      app::push_log(state->app, "info", "approval", "Cancelled: " + list + " (terminal rejected)");
      state->app.events().emit("approval:update", nlohmann::json());
      // With the cancelled requests out of the queue, the next waiting one, possibly of another
      // session, can be offered.
      co_await push_next_approval(state->app, *state->ble, *state->engine, *state->approvals);
    }
    // One rejection ends the task; later requests of the session are watched only if a watcher is
    // started for them.
    co_return;
  }
}

}  // namespace nimbet::permission
