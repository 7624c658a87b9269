// History files: one JSON Lines file per agent session in the sessions folder, one
// StoredMessage per line (keys session_id, id, role, text, ts), oldest first.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::state {

struct StoredMessage {
  std::string session_id;
  std::string id;
  std::string role;
  std::string text;
  int64_t ts = 0;
  bool operator==(const StoredMessage&) const = default;
};

// "<mapped id>-<fnv1a hex>.jsonl" in `folder`: ASCII letters, digits and "-" kept, every other
// character one "_", the last 80 kept; the hash over the id's own bytes keeps ids that map to
// the same text apart.
std::filesystem::path history_file_name(const std::filesystem::path& folder, std::string_view session_id);

// One line (without its line feed) as a message; error text when it is not a valid record
// (invalid UTF-8 included).
Result<StoredMessage> parse_history_line(std::string_view line);
// Compact JSON of one message, keys in record order, no line feed.
std::string history_line(const StoredMessage& m);

// The file's last `limit` valid messages. A missing file is an empty history; any other read
// failure (a folder in its place, an I/O error) is an error, so the caller never writes over
// a file it could not read.
Result<std::deque<StoredMessage>> load_history_file(const std::filesystem::path& folder, std::string_view session_id,
                                                    std::size_t limit);

// Replaces the file with the messages, atomically: on failure the previous file stays whole.
// `before_rename` lets tests fail the write at its last step.
Status save_history_file(const std::filesystem::path& folder, std::string_view session_id,
                         const std::deque<StoredMessage>& messages,
                         const std::function<Status()>& before_rename = {});

// Moves an unreadable history file (or whatever sits at its path) out of the loader's way,
// to "<name>.unreadable" (then ".unreadable.1", ...), never replacing anything. Returns the
// new path.
Result<std::filesystem::path> move_history_file_aside(const std::filesystem::path& path);

}  // namespace nimbet::state
