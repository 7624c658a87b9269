// tmux_sessions.json: the controllable bindings, kept across restarts.
//
// The file is a pretty-printed JSON array (two spaces, "[]" when empty, no final line feed)
// of PersistedSession objects with their keys in a fixed order; `launcher` is null or an
// object with all nine keys (null for an absent field). It is written whole and atomically
// on the bridge's one writer thread, in the order the snapshots were taken, so the newest
// snapshot is the one left in the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "platform/process_runner.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

inline constexpr std::string_view kPersistFileName = "tmux_sessions.json";

struct PersistedSession {
  std::string tmux_name;
  std::string ai_session_id;
  std::string tool;
  std::string cwd;
  std::optional<LauncherTerminalMeta> launcher;
  uint64_t spawned_at = 0;

  bool operator==(const PersistedSession&) const = default;
};

// The bridge whose file is "{sessions_folder}/tmux_sessions.json" (the folder is not created),
// with both maps empty. Without a runner, tmux is run for real.
std::shared_ptr<TmuxBridge> new_tmux_bridge(const std::filesystem::path& sessions_folder,
                                            std::shared_ptr<platform::ProcessRunner> runner = nullptr,
                                            const Clock& clock = SystemClock::instance(),
                                            TmuxBridge::Options options = {});

// The nine launcher keys in their order, null for an absent field.
nlohmann::ordered_json launcher_meta_json(const LauncherTerminalMeta& meta);
std::string persisted_sessions_text(const std::vector<PersistedSession>& sessions);

// Strict: the whole text must be one array of entries; unknown keys are skipped; a missing
// or negative spawned_at, a key given twice, a wrong type or a number out of range refuses
// the whole file with the reader's error text.
Result<std::vector<PersistedSession>> parse_persisted_sessions(std::string_view bytes);

// A binding read back from the file: controllable, not superseded, a new send lock.
TmuxBinding binding_from_persisted(const PersistedSession& session);

// Writes the controllable bindings (a snapshot taken under the bindings lock) and waits for
// the write. A failure is logged as the warning "[NT_TRACE][tmux:persist_failed] err={}";
// nothing is retried and the maps keep their content.
boost::asio::awaitable<void> persist_bindings(TmuxBridge& bridge);

}  // namespace nimbet::tmux
