/*
 * Works out which transcript belongs to a Cursor turn-start event, remembers its newest user
 * message, and polls in a coroutine until a different one shows up or the attempts run out. The
 * gate, the baseline read and the launch run in that order on the caller's thread. From then on a
 * timer wait, a read on the blocking worker and a poll that decides the outcome alternate. The
 * coroutine owns its job, so the read counter and due time need no lock. The baseline has to be
 * taken before polling starts, or the previous prompt would pass for the new one.
 */
#include "state/state_cursor_user_backfill.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "state/http_payload.h"
#include "state/phone_state_payload.h"
#include "state/state_transcript.h"

namespace nimbet::state {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

auto logger() { return log::get("state_cursor_user_backfill"); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Needs ctx.wsl to be set: dereferencing a null pointer is not an exception the catch could turn
// into an empty read.
std::optional<TranscriptMessage> read_user_message(const CursorBackfillContext& ctx, const std::string& path) {
  try {
    return read_transcript_user_message(path, "cursor", *ctx.wsl);
  } catch (...) {
    return std::nullopt;  // a read that fails in any way is an empty read
  }
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Builds one payload and hands it to the history, the trace and the push queue in that order.
// Callbacks and handles that are unset are skipped: without an abbreviation src_abbr is empty, and
// without an engine cwd is null even if the job has one.
void emit(const CursorBackfillContext& ctx, const CursorBackfillJob& job, const TranscriptMessage& message) {
  const std::string abbr = ctx.abbreviation ? ctx.abbreviation("cursor") : std::string();
  const std::optional<std::string> cwd =
      ctx.engine ? resolve_session_cwd(*ctx.engine, "cursor", job.session_id, job.cwd) : std::nullopt;

  nlohmann::json payload = nlohmann::json::object();
  payload["state"] = "thinking";
  payload["cmd"] = nullptr;
  payload["msg"] = nullptr;
  payload["msg_kind"] = nullptr;
  payload["src"] = "cursor";
  payload["src_abbr"] = abbr;
  payload["session_id"] = job.session_id;
  payload["turn_start"] = true;
  payload["pending_approvals"] = 0;
  payload["last_user_message"] = message.text;
  payload["last_user_message_id"] = message.id;
  payload["turn_id"] = text_or_null(job.turn_id);
  payload["cwd"] = text_or_null(cwd);
  payload["transcript_message_id"] = nullptr;
  payload["transcript_message_text"] = nullptr;
  payload["transcript_message_role"] = nullptr;
  // The time of the event, not of this call, so a prompt found seconds later is still dated to the
  // start of its turn.
  payload["ts"] = job.ts;

  // Added before the history append and the serialization so that both see the profile keys.
  if (ctx.binding_profile) {
    if (auto profile = ctx.binding_profile(job.session_id)) add_profile_keys(payload, *profile, true);
  }
  // turn_start is true, so the history keeps the prompt even when its text is already there.
  if (ctx.history) session_history_append(*ctx.history, payload, job.ts);
  trace_device_event("cursor_user_backfill", payload);

  const std::string line = json::compact(payload) + "\n";
  if (ctx.enqueue_push) {
    ctx.enqueue_push("cursor-user-backfill:" + job.session_id + ":" + message.id, line, line, "thinking",
                     job.session_id, std::nullopt);
  }
  logger()->info("[cursor_backfill] emitted user transcript session={} id={} len={}", job.session_id, message.id,
                 text::char_count(message.text));
}

}  // namespace

namespace {

// Context and job are taken by value because the coroutine outlives the call that started it;
// references would dangle at the first suspension.
asio::awaitable<void> backfill_loop(CursorBackfillContext ctx, CursorBackfillJob job) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const auto wait = job.next_read - ctx.clock->mono();
    if (wait > Clock::Mono::duration::zero()) {
      timer.expires_after(wait);
      co_await timer.async_wait(asio::use_awaitable);
      continue;  // the clock decides when a read is due
    }
    std::optional<TranscriptMessage> read;
    // The lambda writes to a local of this coroutine, whose frame stays alive while it is
    // suspended here.
    Status ran = co_await ctx.worker->run([&] { read = cursor_backfill_read(ctx, job); });
    if (!ran) {
      logger()->warn("[cursor_backfill] read failed session={} error={}", job.session_id, ran.error());
      co_return;  // the worker is shutting down
    }
    // Waiting has already moved next_read forward, so the loop goes back to the timer.
    const auto r = cursor_backfill_poll(ctx, job, std::move(read));
    if (r == BackfillPoll::Emitted || r == BackfillPoll::GaveUp) co_return;
  }
}

}  // namespace

// "My App!" becomes "My-App-" and then "My-App". Inner runs are not merged: two spaces give two
// dashes.
std::string cursor_path_component(std::string_view component) {
  std::string out;
  for (std::size_t pos = 0; pos < component.size();) {
    std::size_t len = 1;
    auto cp = utf8::decode(component, pos, len);
    // The range check comes before the narrowing cast; otherwise U+0141 would be cut to 0x41 and
    // kept as "A".
    const bool keep = cp && *cp < 0x80 &&
                      (is_ascii_letter(static_cast<char>(*cp)) || (*cp >= '0' && *cp <= '9') || *cp == '_' || *cp == '.');
    out.push_back(keep ? static_cast<char>(*cp) : '-');
    pos += len;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::optional<std::string> cursor_project_folder(std::string_view cwd) {
  std::string path(text::trim(cwd));
  if (path.empty()) return std::nullopt;
  if (path.size() >= 7) {
    if (path.starts_with("file://")) path.erase(0, 7);
    if (path.size() >= 9 && path.starts_with("localhost")) path.erase(0, 9);
  }
  for (char& c : path) {
    // Has to precede the mount check and the split, which look for forward slashes.
    if (c == '\\') c = '/';
  }
  // A WSL mount of a Windows drive names the project as Windows would: /mnt/d/x is D:/x.
  if (path.size() >= 5 && path.starts_with("/mnt/")) {
    const std::string rest = path.substr(5);
    const auto slash = rest.find('/');
    const auto drive = text::trim(std::string_view(rest).substr(0, slash));
    const std::string remainder = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // "/mnt/d" alone becomes "D:/" and ends up as "d", while "/mnt/wsl/x" has no single-letter
    // drive and stays as it is, giving "mnt-wsl-x".
    if (drive.size() == 1 && is_ascii_letter(drive[0])) {
      path = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":/" + remainder;
    }
  }
  if (path.size() >= 4 && path[0] == '/' && path[2] == ':') path.erase(0, 1);

  std::vector<std::string> pieces;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (raw.empty()) continue;
    if (auto piece = cursor_path_component(raw); !piece.empty()) pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return std::nullopt;
  // Lowercases a one-letter first piece, drive or not; later pieces keep their case.
  if (pieces[0].size() == 1 && is_ascii_letter(pieces[0][0])) {
    pieces[0][0] = static_cast<char>(std::tolower(static_cast<unsigned char>(pieces[0][0])));
  }
  std::string out = pieces[0];
  for (std::size_t i = 1; i < pieces.size(); ++i) out += "-" + pieces[i];
  return out;
}

fs::path cursor_home_dir() {
  if (const char* p = std::getenv("USERPROFILE")) return fs::path(p);
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  return fs::path(".");
}

std::optional<std::string> cursor_backfill_transcript_path(const RawHookEvent& event, const fs::path& home) {
  if (event.source != "cursor" || !is_turn_start_event(event.event)) return std::nullopt;
  if (!event.session_id || text::is_blank(*event.session_id)) return std::nullopt;
  // A path carried by the event wins, so such an event needs no working directory.
  if (event.transcript_path && !text::is_blank(*event.transcript_path)) {
    return std::string(text::trim(*event.transcript_path));
  }
  if (!event.cwd) return std::nullopt;
  const auto project = cursor_project_folder(*event.cwd);
  if (!project) return std::nullopt;
  // Trimmed for the path alone; the job keeps the id as received, which is what the history and
  // the push use.
  const std::string sid(text::trim(*event.session_id));
  return (home / ".cursor" / "projects" / *project / "agent-transcripts" / sid / (sid + ".jsonl")).string();
}

std::optional<CursorBackfillJob> cursor_backfill_job(const CursorBackfillContext& ctx, const RawHookEvent& event) {
  auto path = cursor_backfill_transcript_path(event, cursor_home_dir());
  if (!path) return std::nullopt;
  CursorBackfillJob job;
  job.transcript_path = std::move(*path);
  // A path was found, which implies the session id is present, so the dereference holds.
  job.session_id = *event.session_id;
  // If this read finds nothing, the baseline stays empty and the first user message seen later
  // counts as new.
  if (auto m = read_user_message(ctx, job.transcript_path)) job.baseline.emplace(m->id, m->text);
  job.turn_id = event.turn_id;
  job.cwd = event.cwd;
  job.ts = ctx.clock->wall_ms();
  job.next_read = ctx.clock->mono() + BACKFILL_POLL_INTERVAL;
  return job;
}

void cursor_user_backfill(const CursorBackfillContext& ctx, const RawHookEvent& event) {
  if (auto job = cursor_backfill_job(ctx, event)) cursor_backfill_task(ctx, std::move(*job));
}

std::optional<TranscriptMessage> cursor_backfill_read(const CursorBackfillContext& ctx, const CursorBackfillJob& job) {
  return read_user_message(ctx, job.transcript_path);
}

BackfillPoll cursor_backfill_poll(const CursorBackfillContext& ctx, CursorBackfillJob& job,
                                  std::optional<TranscriptMessage> message) {
  // An early call neither counts as a read nor looks at the message passed in.
  if (ctx.clock->mono() < job.next_read) return BackfillPoll::NotDue;
  ++job.reads;
  // An unchanged id with different text is also new, so a prompt rewritten in place is picked up.
  // An empty read is not new but has been counted.
  const bool is_new = message && (!job.baseline || message->id != job.baseline->first ||
                                  message->text != job.baseline->second);
  if (is_new) {
    emit(ctx, job, *message);
    return BackfillPoll::Emitted;
  }
  if (job.reads >= BACKFILL_MAX_ATTEMPTS) {
    logger()->info("[cursor_backfill] no new user transcript message session={} path={}", job.session_id,
                   job.transcript_path);
    return BackfillPoll::GaveUp;
  }
  // Measured from now rather than from the previous due time, so slow reads stretch the schedule
  // instead of bunching up. The 24 reads therefore span at least 6 seconds.
  job.next_read = ctx.clock->mono() + BACKFILL_POLL_INTERVAL;
  return BackfillPoll::Waiting;
}

void cursor_backfill_task(CursorBackfillContext ctx, CursorBackfillJob job) {
  if (!ctx.executor || !ctx.worker) {
    logger()->warn("[cursor_backfill] no runtime to run on; session={} path={}", job.session_id, job.transcript_path);
    return;
  }
  // Copied out first because function arguments are evaluated in no fixed order: ctx.executor
  // could otherwise be read after ctx was moved from.
  auto executor = ctx.executor;
  asio::co_spawn(executor, backfill_loop(std::move(ctx), std::move(job)), asio::detached);
}

}  // namespace nimbet::state
