// Cursor user backfill: Cursor's hook may carry no prompt (or a garbled one), so for an event
// that starts a turn the prompt is taken from Cursor's own transcript once it lands there.
// The trigger notes the transcript's newest user message (the baseline) and starts a
// detached task that reads the transcript every 250 ms, at most 24 times; the first user
// message that differs from the baseline goes to the session history and to the phone as
// a "thinking" payload that opens a turn.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/blocking_worker.h"
#include "core/clock.h"
#include "platform/wsl_facts.h"
#include "state/hook_event.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "state/state_transcript.h"

namespace nimbet::state {

inline constexpr std::chrono::milliseconds BACKFILL_POLL_INTERVAL{250};
inline constexpr int BACKFILL_MAX_ATTEMPTS = 24;

// Queues one state push for the phone: key, push text, keyframe text, state, session, detail
// (the phone's push queue, handed in by the /state pipeline).
using EnqueueStatePush = std::function<void(std::string key, std::string push_text, std::string keyframe_text,
                                            std::string state, std::optional<std::string> session_id,
                                            std::optional<std::string> detail)>;

// What the backfill uses of the shared handler state. Copied into every job; the shared
// handles keep their objects alive while a job runs.
struct CursorBackfillContext {
  std::shared_ptr<const StateEngine> engine;
  // tool_display_abbreviation of a tool, read under the tool configurations' lock.
  std::function<std::string(std::string_view tool)> abbreviation;
  // binding_slash_profile of a session id.
  std::function<std::optional<nlohmann::json>(std::string_view session_id)> binding_profile;
  std::shared_ptr<SessionHistory> history;
  EnqueueStatePush enqueue_push;  // none: nothing goes to the phone
  // Where the task runs (the application's shared runtime), and where its transcript reads
  // run (a transcript may be read whole, megabytes, on every poll): both required.
  boost::asio::any_io_executor executor;
  std::shared_ptr<app::BlockingWorker> worker;
  const Clock* clock = &SystemClock::instance();
  std::shared_ptr<const platform::WslFacts> wsl = std::make_shared<platform::LinuxWslFacts>();
};

struct CursorBackfillJob {
  std::string transcript_path;
  std::string session_id;  // as received
  std::optional<std::pair<std::string, std::string>> baseline;  // id and text
  std::optional<std::string> turn_id;
  std::optional<std::string> cwd;
  int64_t ts = 0;  // wall ms when the event was taken
  // Polling state.
  int reads = 0;
  Clock::Mono next_read{};
};

// One working-directory component as part of a project folder name: ASCII letters, digits,
// "_" and "." kept, any other character one "-", then "-" stripped from both ends.
std::string cursor_path_component(std::string_view component);
// Cursor's project folder name for a working directory ("/mnt/d/work/app" -> "d-work-app");
// none when no usable piece is left.
std::optional<std::string> cursor_project_folder(std::string_view cwd);
// USERPROFILE, else HOME, else ".".
std::filesystem::path cursor_home_dir();
// The transcript to poll for an event: its non-blank transcript_path, trimmed; else
// <home>/.cursor/projects/<project>/agent-transcripts/<sid>/<sid>.jsonl. None when the event
// does not qualify (Cursor, a turn-start event, a non-blank session id) or no path is found.
std::optional<std::string> cursor_backfill_transcript_path(const RawHookEvent& event,
                                                           const std::filesystem::path& home);

// The job of a qualifying event, its baseline read now; none otherwise (nothing read).
std::optional<CursorBackfillJob> cursor_backfill_job(const CursorBackfillContext& ctx, const RawHookEvent& event);

// Called by the /state pipeline for every event the engine took: for a qualifying event,
// reads the baseline and starts the task; returns at once.
void cursor_user_backfill(const CursorBackfillContext& ctx, const RawHookEvent& event);

enum class BackfillPoll { NotDue, Waiting, Emitted, GaveUp };

// One read of the job's transcript: its newest user message, none when the read fails in any
// way. Blocks on the disk.
std::optional<TranscriptMessage> cursor_backfill_read(const CursorBackfillContext& ctx, const CursorBackfillJob& job);

// One step of the task with `read`, the outcome of a cursor_backfill_read made for it. Before
// `job.next_read` it does nothing (NotDue); then it counts the read: a user message that
// differs from the baseline (id or text) is emitted; after the 24th fruitless read it logs
// and gives up; otherwise the next read is due one interval later (Waiting).
BackfillPoll cursor_backfill_poll(const CursorBackfillContext& ctx, CursorBackfillJob& job,
                                  std::optional<TranscriptMessage> read);

// The detached task: waits on a steady timer until each read is due, reads on the blocking
// worker, then polls, until it emits or gives up. Never cancelled.
void cursor_backfill_task(CursorBackfillContext ctx, CursorBackfillJob job);

}  // namespace nimbet::state
