/*
 * Digs texts, ids and paths out of JSON payloads whose shape differs from tool to tool, by trying
 * fixed lists of places in order and stopping at the first usable one. Lookups go through member
 * and pointer, which give addresses inside the payload instead of copies, with null for "not
 * found" that the readers built on them accept. On these rest the searches for the last user and
 * assistant message, the project path, the tool-use id (hashed from the payload when it carries
 * none) and the transcript file. Nothing is kept between calls; last_user_message writes to the
 * log, and the transcript search reads the file system.
 */
#include "bin/nimbet_hook/util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::hook {

namespace fs = std::filesystem;

// The result points into `v`, so it must not outlive the payload or a change to it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Walks one token per turn: cut at the next "/", undo the escapes, then step into the object or
// array. An empty pointer means the whole value; any other must start with "/".
const Json* pointer(const Json& v, std::string_view ptr) {
  if (ptr.empty()) return &v;
  if (ptr.front() != '/') return nullptr;
  const Json* cur = &v;
  std::size_t pos = 1;
  for (;;) {
    const auto next = ptr.find('/', pos);
    std::string token(ptr.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    // The step past each replacement keeps a produced "~" from being read again: "~01" becomes
    // "~1" and stays so, not "/". A "~" followed by anything but 0 or 1 makes the whole pointer
    // invalid.
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      if (i + 1 < token.size() && token[i + 1] == '1') token.replace(i, 2, "/");
      else if (i + 1 < token.size() && token[i + 1] == '0') token.replace(i, 2, "~");
      else return nullptr;
    }
    if (cur->is_object()) {
      cur = member(*cur, token);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      // all_of is true for an empty token, hence the separate check for it below.
      const bool digits = std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
      // At most 19 digits always fit in 64 bits, so stoull cannot throw for overflow. Leading
      // zeros are refused: "0" is an index, "01" is not.
      if (token.empty() || token.size() > 19 || !digits || (token.size() > 1 && token.front() == '0')) return nullptr;
      const auto index = std::stoull(token);
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    if (next == std::string_view::npos) return cur;
    pos = next + 1;
  }
}

OptText value_as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

OptText value_as_string(const Json* v) { return v ? value_as_string(*v) : std::nullopt; }

// Unlike first_present, this goes on past a key whose value is null, an array or an object. An
// empty string does count as a text form and ends the search.
OptText first_string_of_keys(const Json& payload, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto s = value_as_string(member(payload, k))) return s;
  }
  return std::nullopt;
}

namespace {

// First present member among `keys`; its value decides, later keys are not tried.
const Json* first_present(const Json& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (const Json* m = member(v, k)) return m;
  }
  return nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

const Json* string_or_null(const Json* v) { return v && v->is_string() ? v : nullptr; }

}  // namespace

// Blank text counts as none here, so callers can go on to their next place; value_as_string would
// have returned it.
OptText content_text(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    auto t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (!v->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const Json& e : *v) {
    // The first member present decides for the item: {"text": null, "content": "x"} gives nothing,
    // as the null "text" hides "content". Items that are neither strings nor objects drop out the
    // same way, since member finds nothing in them.
    const Json* s = e.is_string() ? &e : string_or_null(first_present(e, {"text", "content", "message"}));
    if (!s) continue;
    auto t = text::trim(s->get_ref<const std::string&>());
    if (!t.empty()) items.emplace_back(t);
  }
  if (items.empty()) return std::nullopt;
  return join(items, "\n");
}

// A blank is only noted when white space is met and written before the next visible character. So
// leading and trailing white space leaves no trace, and " a \n b " becomes "a b". Line breaks
// vanish too, which keeps a preview on one log line.
std::string flatten_preview(std::string_view s) {
  std::string out;
  std::size_t i = 0, len = 0;
  bool pending_blank = false;
  while (i < s.size()) {
    auto cp = utf8::decode(s, i, len);
    if (cp && utf8::is_white_space(*cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return text::cut_with_ellipsis(out, 180);
}

// Builds containers by hand and leaves only scalars and keys to dump, so a string that cannot be
// written turns into "null" on its own instead of spoiling the whole text. derived_tool_use_id
// hashes this text, so any change in its form changes the ids.
std::string value_to_text(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      out += value_to_text(Json(it.key()));
      out.push_back(':');
      out += value_to_text(it.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      out += value_to_text(v[i]);
    }
    return out + "]";
  }
  // The strict handler throws on a string that is not valid UTF-8; the catch keeps that from
  // reaching the caller.
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "null";
  }
}

std::vector<std::string> element_texts(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& e : array) {
    // Blankness only decides whether an element is kept; a kept string is not trimmed.
    std::string t = e.is_string() ? e.get<std::string>() : compact_json(e);
    if (!text::is_blank(t)) out.push_back(std::move(t));
  }
  return out;
}

namespace {

// `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  // The statements build on each other's results, so their order is part of the hash.
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

// One round per 8-byte block and three at the end. The added 0xFF counts as data and enters the
// length too.
uint64_t siphash13_str(std::string_view bytes) {
  std::string data(bytes);
  data.push_back(static_cast<char>(0xFF));
  SipState s;
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // Bytes are put together lowest first, whatever the machine's byte order. The cast to unsigned
    // char keeps bytes from 0x80 up from being sign-extended over the higher ones.
    for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below it, so the two never overlap. For "abc" the data is 4 bytes long, `full` is 0 and `last`
  // becomes 0x04000000FF636261.
  uint64_t last = static_cast<uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = full; i < data.size(); ++i)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - full));
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Depends on the payload and tool name alone, so equal session, turn, tool and input give the same
// id each time. With session "s1", no turn and tool "Bash" it reads "s1:-:Bash:" and 12 hex
// digits.
std::string derived_tool_use_id(const Json& payload, std::string_view tool_name) {
  const std::string session =
      first_string_of_keys(payload, {"session_id", "conversation_id", "sessionId", "taskId"}).value_or("default");
  const std::string turn = first_string_of_keys(payload, {"turn_id", "turnId"}).value_or("-");
  const Json* input = first_present(payload, {"tool_input", "toolInput"});
  // A missing input and an input of null give the same text, and so the same hash.
  const std::string input_text = input ? value_to_text(*input) : "null";
  std::string message = session;
  // The NUL marks where one part ends: without it, session "a" with turn "bc" would hash like
  // session "ab" with turn "c".
  message.push_back('\0');
  message += turn;
  message.push_back('\0');
  message += tool_name;
  message.push_back('\0');
  message += input_text;
  // The mask leaves 48 bits, which is at most 12 hex digits; %012 pads shorter values with zeros.
  // With the closing NUL that takes 13 of the 16 bytes.
  char hash[16];
  std::snprintf(hash, sizeof hash, "%012llx",
                static_cast<unsigned long long>(siphash13_str(message) & 0xFFFFFFFFFFFFULL));
  return session + ":" + turn + ":" + std::string(tool_name) + ":" + hash;
}

Json tool_use_id(const Json& payload, const std::optional<std::string>& tool_name) {
  // A place without a text form (null, array, object) is skipped: the intake server only
  // accepts a string id, and such a value would lose the event.
  const Json* places[] = {member(payload, "tool_use_id"), member(payload, "generation_id"),
                          member(payload, "toolUseId"),   pointer(payload, "/tool_call/id"),
                          pointer(payload, "/tool_result/id"), member(payload, "timestamp")};
  // The order of `places` is the order of preference, with the timestamp as the last resort before
  // a derived id. Numbers become strings, so a generation_id of 42 gives "42".
  for (const Json* p : places) {
    if (auto s = value_as_string(p)) return Json(*s);
  }
  if (!tool_name) return Json();
  return Json(derived_tool_use_id(payload, *tool_name));
}

OptText path_from_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    std::string_view t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    if (t.size() > 6 && t.starts_with("file://")) {
      t.remove_prefix(7);
      if (t.size() >= 9 && t.starts_with("localhost")) t.remove_prefix(9);
    }
    return std::string(t);
  }
  if (v->is_array()) {
    for (const Json& e : *v) {
      if (auto p = path_from_value(&e)) return p;
    }
    return std::nullopt;
  }
  if (v->is_object()) {
    for (auto k : {"path", "uri", "cwd", "root", "workspace", "workspaceRoot", "workspace_root"}) {
      if (auto p = path_from_value(member(*v, k))) return p;
    }
  }
  return std::nullopt;
}

// Goes from direct members to nested project and workspace objects and last to the lists of roots,
// so a list's first usable entry counts only when nothing more specific was found.
OptText project_path(const Json& payload) {
  for (auto k : {"cwd", "path", "project_path", "projectPath", "workspace", "workspaceRoot", "workspace_root",
                 "workspace_dir", "workspaceDir", "root"}) {
    if (auto p = path_from_value(member(payload, k))) return p;
  }
  for (auto ptr : {"/project/path", "/project/root", "/project/cwd", "/workspace/path", "/workspace/root",
                   "/workspace/cwd", "/workspaceFolder/path", "/workspaceFolder/uri", "/workspace_folder/path",
                   "/workspace_folder/uri"}) {
    if (auto p = path_from_value(pointer(payload, ptr))) return p;
  }
  for (auto k : {"workspace_roots", "workspaceRoots", "workspaceFolders", "workspace_folders"}) {
    if (auto p = path_from_value(member(payload, k))) return p;
  }
  return std::nullopt;
}

std::string joined_keys(const Json& payload) {
  std::vector<std::string> keys;
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  }
  return join(keys, ", ");
}

namespace {

// Roles are only compared with "user", "assistant" and "": no non-ASCII character
// lower-cases to one of their letters, so ASCII lower case decides the same.
std::string role_of(const Json& element) {
  const Json* r = member(element, "role");
  // "type" stands in only when "role" is absent; a role that is present but not a string gives "".
  if (!r) r = member(element, "type");
  if (!r || !r->is_string()) return "";
  return text::ascii_lower(r->get_ref<const std::string&>());
}

const Json* message_list(const Json& payload) {
  // /turn/messages wins by being present, even if it is not an array; the callers check the type
  // and do not go back to "messages".
  if (const Json* p = pointer(payload, "/turn/messages")) return p;
  return member(payload, "messages");
}

std::string quoted_preview(std::string_view text) { return "preview=\"" + flatten_preview(text) + "\""; }

}  // namespace

// Tries the most explicit places first and the message list last. Each way out writes its own log
// line just before returning, so a new branch must do the same to keep to one line per call.
OptText last_user_message(std::string_view source, std::string_view event, const Json& payload,
                          const std::string& log_path) {
  const std::string src = "[" + std::string(source) + "] last_user_message ";
  const std::string ev(event);
  if (auto t = value_as_string(member(payload, "last_user_message"))) {
    append_log(log_path, src + "source=direct key=last_user_message event=" + ev + " " + quoted_preview(*t));
    return t;
  }
  // Taken untrimmed, and an empty string ends the search. When "prompt" is an object,
  // value_as_string gives nothing and the nested places below get their turn at it.
  for (auto k : {"user_prompt", "userPrompt", "prompt", "input", "query"}) {
    if (auto t = value_as_string(member(payload, k))) {
      append_log(log_path, src + "source=direct key=" + k + " event=" + ev + " " + quoted_preview(*t));
      return t;
    }
  }
  for (auto ptr : {"/prompt/text", "/prompt/content", "/user/prompt", "/user/message", "/turn/input",
                   "/turn/userInput", "/turn/prompt"}) {
    if (auto t = content_text(pointer(payload, ptr))) {
      append_log(log_path, src + "source=nested key=" + ptr + " event=" + ev + " " + quoted_preview(*t));
      return t;
    }
  }
  // These names are too general to mean the user's text in other events, so they are read for this
  // event alone.
  if (event == "UserPromptSubmit") {
    for (auto k : {"user_message", "userMessage", "message", "text", "content"}) {
      if (auto t = value_as_string(member(payload, k))) {
        append_log(log_path, src + "source=event key=" + k + " event=" + ev + " " + quoted_preview(*t));
        return t;
      }
    }
  }
  if (const Json* list = message_list(payload); list && list->is_array() && !list->empty()) {
    // Runs from the newest message back. A user message without text is passed over and an older
    // one tried.
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (role_of(*it) != "user") continue;
      if (auto t = content_text(first_present(*it, {"content", "text", "message"}))) {
        append_log(log_path, src + "source=messages event=" + ev + " " + quoted_preview(*t));
        return t;
      }
    }
  }
  append_log(log_path, src + "source=missing event=" + ev + " keys=" + joined_keys(payload));
  return std::nullopt;
}

namespace {

OptText non_blank_string(const Json* v) {
  if (!v || !v->is_string() || text::is_blank(v->get_ref<const std::string&>())) return std::nullopt;
  return v->get<std::string>();
}

// Searches from the newest message back and, unlike content_text, keeps the texts untrimmed. A
// message without a role is accepted as the assistant's; one with blank content gives way to an
// older one.
OptText reasonix_assistant(const Json& payload) {
  const Json* list = message_list(payload);
  if (!list || !list->is_array()) return std::nullopt;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const std::string role = role_of(*it);
    if (role != "assistant" && !role.empty()) continue;
    const Json* content = first_present(*it, {"content", "text", "message"});
    if (!content) continue;
    if (content->is_array()) {
      std::vector<std::string> parts;
      for (const Json& e : *content) {
        const Json* s = &e;
        if (!e.is_string()) {
          s = member(e, "text");
          if (!s) s = member(e, "content");
          s = string_or_null(s);
        }
        if (s && !text::is_blank(s->get_ref<const std::string&>())) parts.push_back(s->get<std::string>());
      }
      std::string joined = join(parts, "\n");
      if (!text::is_blank(joined)) return joined;
    } else if (auto s = non_blank_string(content)) {
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace

// The direct member wins for every source and may be empty; the places tied to one source must
// hold a non-blank string.
OptText last_assistant_message(std::string_view source, const Json& payload) {
  if (auto t = value_as_string(member(payload, "last_assistant_message"))) return t;
  if (source == "kiro") return non_blank_string(member(payload, "assistant_response"));
  if (source == "cline") return non_blank_string(pointer(payload, "/turn/outputText"));
  if (source == "gemini") return non_blank_string(member(payload, "prompt_response"));
  if (source == "reasonix") return reasonix_assistant(payload);
  return std::nullopt;
}

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is needed because the set itself contains a NUL; without it the view would end
  // there and NUL would not be looked for. The resolvers join ids into paths, where a "/" or ".."
  // would lead out of the sessions folder.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::pair<std::string, fs::file_time_type>> is_session_jsonl(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (!utf8::is_valid(name) || !name.ends_with(".jsonl") || name.ends_with(".events.jsonl")) return std::nullopt;
  std::error_code ec;
  // The file may vanish between the listing and this call; the error then only drops this entry.
  const auto mtime = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  return std::make_pair(entry.path().string(), mtime);
}

namespace {

// The error_code form does not throw for a failed query, such as a folder that may not be read;
// that counts as not existing.
bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec);
}

// The last component of `path` when it is a normal name ("/a/b/" -> "b"; "/", "." and ".."
// have none).
OptText last_normal_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // ".." is kept as the last part on purpose: "/a/.." must give nothing, not "a". Empty and "."
    // parts are skipped, so "/a/./" still gives "a".
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (last.empty() || last == ".." || !utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

// Returns the path without looking whether the file exists, unlike the other resolvers, so callers
// must be ready for a missing file.
OptText resolve_kiro(const std::string& home, const Json& payload) {
  auto id = value_as_string(member(payload, "session_id"));
  if (!id || !is_plain_component(*id)) return std::nullopt;
  return utf8::lossy(join_path(join_path(home, ".kiro/sessions/cli"), *id + ".jsonl"));
}

// The session lies one level down, in a folder whose name the payload does not give, so each entry
// of .kimi/sessions is tried for <id>/wire.jsonl and the first hit is taken.
OptText resolve_kimi(const std::string& home, const Json& payload) {
  auto id = value_as_string(member(payload, "session_id"));
  if (!id || !is_plain_component(*id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(join_path(home, ".kimi/sessions"), ec);
  if (ec) return std::nullopt;
  // increment(ec) reports a read error through `ec`, where ++ would throw.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string candidate = join_path(join_path(it->path().string(), *id), "wire.jsonl");
    if (path_exists(candidate)) return utf8::lossy(candidate);
  }
  return std::nullopt;
}

OptText resolve_cline(const std::string& home, const Json& payload) {
  auto root = value_as_string(pointer(payload, "/sessionContext/rootSessionId"));
  if (!root) root = value_as_string(member(payload, "rootSessionId"));
  if (!root || !is_plain_component(*root)) return std::nullopt;
  const std::string candidate =
      join_path(join_path(join_path(home, ".cline/data/sessions"), *root), *root + ".messages.json");
  if (!path_exists(candidate)) return std::nullopt;
  return utf8::lossy(candidate);
}

// Prefers the file named after the working folder, so cwd "/work/app" looks for "code-app.jsonl".
// Without that file it falls back to the most recently changed session, which may belong to
// another folder.
OptText resolve_reasonix(const std::string& home, const Json& payload) {
  const std::string sessions = join_path(home, ".reasonix/sessions");
  std::string cwd;
  if (const Json* c = member(payload, "cwd"); c && c->is_string()) {
    cwd = c->get<std::string>();
  } else {
    std::error_code ec;
    auto cur = fs::current_path(ec);
    // "." has no normal last component, so a failed lookup leads straight to the fallback.
    cwd = ec ? "." : cur.string();
  }
  if (auto name = last_normal_component(cwd)) {
    const std::string candidate = join_path(sessions, "code-" + *name + ".jsonl");
    if (path_exists(candidate)) return utf8::lossy(candidate);
  }
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, fs::file_time_type>> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto f = is_session_jsonl(*it)) files.push_back(std::move(*f));
  }
  if (files.empty()) return std::nullopt;
  // Newest first; files with equal times keep the order in which the folder listed them.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return utf8::lossy(files.front().first);
}

}  // namespace

// A path given by the payload is returned unchecked and for any source. Sources without a known
// folder layout get nothing.
OptText resolve_transcript_in(const std::string& home, std::string_view source, const Json& payload) {
  if (auto t = first_string_of_keys(payload, {"transcript_path", "transcriptPath"})) return t;
  if (source == "kiro") return resolve_kiro(home, payload);
  if (source == "kimi") return resolve_kimi(home, payload);
  if (source == "cline") return resolve_cline(home, payload);
  if (source == "reasonix") return resolve_reasonix(home, payload);
  return std::nullopt;
}

OptText resolve_transcript(std::string_view source, const Json& payload) {
  return resolve_transcript_in(home_dir(), source, payload);
}

}  // namespace nimbet::hook
