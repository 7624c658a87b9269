// The transcript rejection watcher: while a session has a queued permission request, follows
// the bytes appended to its transcript, and when the user rejected a tool use or interrupted
// the agent in the terminal, denies every pending approval of that session so that none
// waits for its timeout. One watcher per queued request that names a transcript; no registry.
// Log lines go to "app_lib::permission_watcher".
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "permission/http_permission.h"

namespace nimbet::permission {

struct PermissionState;

inline constexpr std::string_view kWatcherLogTarget = "app_lib::permission_watcher";
inline constexpr std::chrono::nanoseconds kWatcherFirstCheck = std::chrono::milliseconds(1500);
inline constexpr std::chrono::nanoseconds kWatcherPeriod = std::chrono::milliseconds(500);

// The two texts that show a rejection, searched as exact bytes in the appended text.
inline constexpr std::string_view kRejectionToolUse = R"("toolUseResult":"User rejected tool use")";
inline constexpr std::string_view kRejectionInterrupt = "[Request interrupted by user";

// True when the text holds either rejection text.
bool holds_rejection(std::string_view text);

// Without a transcript_path does nothing; otherwise starts permission_watcher_task detached
// on the application's runtime (state->background) and returns at once.
void start_permission_watcher(const std::shared_ptr<PermissionState>& state, const PermissionRequest& request);

// Ends when the transcript cannot be read at the start, when the session has no pending
// approval left at the start of a cycle, or after a rejection was found. Sleeps go through
// state->timer: 1.5 s before the first check, then 0.5 s per cycle. Bytes appended during the
// first 1.5 s are never examined; a file that became shorter is read again only past the old
// offset. The queue's lock is held only for the check and the cancel.
boost::asio::awaitable<void> permission_watcher_task(std::shared_ptr<PermissionState> state, std::string session_id,
                                                     std::string transcript_path);

}  // namespace nimbet::permission
