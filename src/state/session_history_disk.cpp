/*
 * Maps a session id to a history file, turns messages into JSON lines and back, and rewrites or
 * sets aside whole files. Loading and saving derive the path from the same id bytes, so a history
 * is found again under exactly the id it was saved with. The keys written out must match the
 * record spec used for parsing, because the loader drops a line that fails to parse without
 * reporting it. Nothing here locks or keeps data between calls, so a caller that loads, changes
 * and saves one session must order those steps itself.
 */
#include "state/session_history_disk.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::state {

namespace fs = std::filesystem;

namespace {

// Limits the mapped id alone; the dash, hash and extension are added after the cut.
constexpr std::size_t kMaxStemChars = 80;

const json::RecordSpec& stored_message_spec() {
  static const json::RecordSpec spec{
      "StoredMessage",
      {json::str("session_id", true), json::str("id", true), json::str("role", true), json::str("text", true),
       json::integer("ts", json::IntType::I64, true)}};
  return spec;
}

bool is_kept_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

fs::path history_file_name(const fs::path& folder, std::string_view session_id) {
  std::string mapped;
  mapped.reserve(session_id.size());
  for (std::size_t pos = 0; pos < session_id.size();) {
    // Starts at 1 so the loop still advances if a failed decode leaves it untouched.
    std::size_t len = 1;
    auto cp = utf8::decode(session_id, pos, len);
    mapped.push_back(cp && is_kept_char(*cp) ? static_cast<char>(*cp) : '_');
    pos += len;
  }
  // Every mapped character is one byte.
  if (mapped.size() > kMaxStemChars) mapped.erase(0, mapped.size() - kMaxStemChars);
  // A 100-character id arrives here as its last 80 mapped bytes, but the hash covers the whole id,
  // so the cut part still counts.
  return folder / (mapped + "-" + text::fnv1a_hex(session_id) + ".jsonl");
}

Result<StoredMessage> parse_history_line(std::string_view line) {
  if (!utf8::is_valid(line)) return fail("line is not valid UTF-8");
  auto v = json::read_record(line, stored_message_spec());
  if (!v) return fail(v.error());
  StoredMessage m;
  m.session_id = (*v)["session_id"].get<std::string>();
  m.id = (*v)["id"].get<std::string>();
  m.role = (*v)["role"].get<std::string>();
  m.text = (*v)["text"].get<std::string>();
  m.ts = (*v)["ts"].get<int64_t>();
  return m;
}

namespace {

// Written by hand: a session's file is rewritten at every change, and the generic JSON
// writer costs several times more on long texts. The output is the same compact JSON.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!utf8::is_valid(s)) {
    // The repaired copy is declared outside this block because s points into it for the rest of
    // the function.
    repaired = utf8::lossy(s);
    s = repaired;
  }
  out.push_back('"');
  // Start of the bytes not copied yet. For a"b the quote at index 1 flushes a and moves run to 2,
  // and the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and would be taken for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_line(std::string& out, const StoredMessage& m) {
  out += "{\"session_id\":";
  append_quoted(out, m.session_id);
  out += ",\"id\":";
  append_quoted(out, m.id);
  out += ",\"role\":";
  append_quoted(out, m.role);
  out += ",\"text\":";
  append_quoted(out, m.text);
  out += ",\"ts\":";
  out += std::to_string(m.ts);
  out.push_back('}');
}

}  // namespace

std::string history_line(const StoredMessage& m) {
  std::string out;
  append_line(out, m);
  return out;
}

Result<std::deque<StoredMessage>> load_history_file(const fs::path& folder, std::string_view session_id,
                                                    std::size_t limit) {
  const fs::path path = history_file_name(folder, session_id);
  auto bytes = files::read_file(path);
  if (!bytes) {
    std::error_code ec;
    // The link itself is examined, not its target: a dangling link is an existing entry and gives
    // the read error, not an empty history.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::deque<StoredMessage>{};
    return fail(bytes.error());
  }
  std::deque<StoredMessage> out;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // With no line feed left, substr takes the remainder, so an unterminated last line is still
    // read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A bad line costs just itself; saving the result later writes the file without it.
    if (auto m = parse_history_line(line)) out.push_back(std::move(*m));
  }
  while (out.size() > limit) out.pop_front();
  return out;
}

Status save_history_file(const fs::path& folder, std::string_view session_id,
                         const std::deque<StoredMessage>& messages, const std::function<Status()>& before_rename) {
  std::string data;
  std::size_t size = 0;
  // The 72 is 52 bytes of keys, quotes, punctuation and line feed plus up to 20 characters for ts.
  // Escapes can exceed the estimate, and the string then grows.
  for (const auto& m : messages) size += m.session_id.size() + m.id.size() + m.role.size() + m.text.size() + 72;
  data.reserve(size);
  for (const auto& m : messages) {
    append_line(data, m);
    data += '\n';
  }
  return files::write_atomic(history_file_name(folder, session_id), data, before_rename);
}

Result<fs::path> move_history_file_aside(const fs::path& path) {
  std::error_code ec;
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path;
    target += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
    // Tries .unreadable, then .unreadable.1 to .unreadable.999. A name whose status can't be read
    // counts as taken.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
    fs::rename(path, target, ec);
    if (ec) return fail("move " + path.string() + " aside: " + ec.message());
    return target;
  }
  return fail("move " + path.string() + " aside: no free name");
}

}  // namespace nimbet::state
