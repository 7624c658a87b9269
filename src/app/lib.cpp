/*
 * Takes a command call from name and JSON text to exactly one reply. The bridge looks the name up,
 * wraps the reply function in a one-shot guard, and runs the call in place or posts it to the
 * runtime. Either way the arguments are decoded first, and a body runs only if all of them passed.
 * Decoding splits the object into raw member texts, so a structured reader sees the original text
 * of its value. The guard is shared by whoever may still answer, and its destruction answers a
 * call that nobody did.
 */
#include "app/lib.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"

namespace nimbet::app {

namespace {

using Json = nlohmann::json;

// ---- argument decoding ----------------------------------------------------------------

using json::float_text;

// What a value is, in the words of the JSON reader's mismatch texts.
std::string unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + text::debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    // Covers the library's remaining types, binary and discarded, which parsing JSON text does not
    // yield here.
    default: return "value";
  }
}

std::string mismatch(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected);
}

// Reads an unsigned integer of at most `max`; the reason on failure.
std::expected<Json, std::string> read_unsigned(const Json& v, uint64_t max, std::string_view name) {
  // The parser stores integers without a minus sign as unsigned, so this branch sees every
  // acceptable value. For u32, 4294967295 passes and 4294967296 is an invalid value.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max) return std::unexpected("invalid value: " + unexpected_text(v) + ", expected " + std::string(name));
    return v;
  }
  // Negative integers land here: -1 is the right type but out of range, so the text says "invalid
  // value". A fraction such as 1.5 falls through to "invalid type".
  if (v.is_number_integer()) {
    return std::unexpected("invalid value: " + unexpected_text(v) + ", expected " + std::string(name));
  }
  return std::unexpected(mismatch(v, name));
}

// Checks one parsed value against the argument's kind. Optional kinds share the case of their
// required form, because decode_args has already skipped those that are absent or null.
std::expected<Json, std::string> read_kind(const ArgSpec& arg, const Json& v) {
  switch (arg.kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      if (v.is_string()) return v;
      return std::unexpected(mismatch(v, "a string"));
    case ArgKind::Bool:
    case ArgKind::OptBool:
      if (v.is_boolean()) return v;
      return std::unexpected(mismatch(v, "a boolean"));
    case ArgKind::Number:
      // Integers are accepted and stored as double, so 5 becomes 5.0; above 2^53 neighbouring
      // integers can collapse, as 9007199254740993 becomes 9007199254740992.
      if (v.is_number()) return Json(v.get<double>());
      return std::unexpected(mismatch(v, "f64"));
    case ArgKind::U32:
    case ArgKind::OptU32:
      return read_unsigned(v, 0xFFFF'FFFFull, "u32");
    case ArgKind::U64:
      return read_unsigned(v, UINT64_MAX, "u64");
    case ArgKind::Structured:
    case ArgKind::OptStructured:
      return v;
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum.
  return std::unexpected(std::string("unknown argument kind"));
}

bool optional_kind(ArgKind k) {
  return k == ArgKind::OptText || k == ArgKind::OptBool || k == ArgKind::OptU32 || k == ArgKind::OptStructured;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string token that starts at s[i] == '"'.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // Steps over the escaped character too, so the quote in \" does not end the token, while in
    // \\" the second backslash is consumed and the quote does.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// End of the (valid) JSON value that starts at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Counts both bracket kinds with one depth, which is enough because the text is known to be
    // valid. For {"a":[1,2]} the depth goes 1, 2, 1, 0 and the end is just past the last brace.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are skipped whole, so a bracket inside one does not change the depth.
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  // A number, true, false or null runs up to the next separator, closing bracket or whitespace,
  // none of which is part of the token.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

// The members of the top-level object as key -> value text (a key given twice: the last
// wins). A value that is not an object has no members.
}  // namespace

Result<std::map<std::string, std::string_view, std::less<>>> object_member_texts(std::string_view text) {
  std::map<std::string, std::string_view, std::less<>> out;
  if (text::is_blank(text)) return out;
  // Everything below relies on this check: the scanner looks for token ends and does not verify
  // syntax. The check gives only yes or no, so refused text is parsed again to obtain a reason.
  if (!Json::accept(text)) {
    auto strict = json::parse(text);
    return fail("arguments are not JSON: " + (strict ? std::string("not an object") : strict.error()));
  }
  std::size_t i = skip_ws(text, 0);
  // The index is in range, because text that is valid JSON has a value after its leading
  // whitespace.
  if (text[i] != '{') return out;
  i = skip_ws(text, i + 1);
  // Each round starts at a key's opening quote. In {"a":12,"b":null} the first key spans 1 to 4,
  // its value starts at 5 and ends at 7, and the comma there leads to the next key at 8.
  while (i < text.size() && text[i] != '}') {
    const std::size_t key_end = skip_string(text, i);
    std::string key = Json::parse(text.substr(i, key_end - i)).get<std::string>();
    i = skip_ws(text, key_end);
    i = skip_ws(text, i + 1);  // ':'
    const std::size_t value_end = skip_value(text, i);
    // The stored view points into the caller's text, which must outlive the returned map.
    // Assignment overwrites the value of a repeated key.
    out[std::move(key)] = text.substr(i, value_end - i);
    i = skip_ws(text, value_end);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return out;
}

namespace {

// ---- reply once ------------------------------------------------------------------------

// The one-shot reply channel: the first answer counts; a call dropped unanswered (its task
// destroyed with the runtime) still gets one answer.
class ReplyOnce {
 public:
  ReplyOnce(std::string cmd, ReplyFn fn) : cmd_(std::move(cmd)), fn_(std::move(fn)) {}
  // Runs when the last shared owner lets go; after a real answer the flag turns this into a no-op.
  ~ReplyOnce() { answer(fail("command " + cmd_ + " was dropped before it answered")); }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  void answer(Reply r) {
    // The atomic exchange picks one winner even when two threads answer together.
    if (answered_.exchange(true)) return;
    // Exceptions from the callback stop here because the destructor also comes through this
    // method, and throwing from it would terminate the program.
    try {
      fn_(std::move(r));
    } catch (...) {
    }
  }

 private:
  std::string cmd_;
  ReplyFn fn_;
  std::atomic<bool> answered_{false};
};

Reply run_plain(const PlainBody& body, Invocation& inv) {
  try {
    return body(inv);
  } catch (const std::exception& e) {
    log::get("app_lib")->error("command {} failed: {}", inv.cmd, e.what());
    return fail("command " + inv.cmd + " failed: " + e.what());
  } catch (...) {
    return fail("command " + inv.cmd + " failed");
  }
}

// Decodes, then runs the body; answers through `once`.
void run_call(AppHandle& app, const CommandSpec& spec, const std::string& args_json, const std::string& window,
              const std::shared_ptr<ReplyOnce>& once) {
  auto args = decode_args(spec, args_json);
  if (!args) {
    once->answer(fail(args.error()));
    return;
  }
  // Shared ownership lets a deferred body keep the call after this function has returned.
  auto inv = std::make_shared<Invocation>(Invocation{app, std::string(spec.name), window, std::move(*args)});
  // A plain body takes precedence over a deferred one, and an entry with neither gets the "not
  // available" answer.
  if (spec.body.plain) {
    once->answer(run_plain(spec.body.plain, *inv));
  } else if (spec.body.deferred) {
    try {
      // The callback holds its own reference to the guard. If the body drops every copy without
      // calling it, the guard's destructor replies.
      spec.body.deferred(inv, [once](Reply r) { once->answer(std::move(r)); });
    } catch (const std::exception& e) {
      // Has no effect if the body had already answered before it threw.
      once->answer(fail("command " + inv->cmd + " failed: " + e.what()));
    }
  } else {
    once->answer(fail(command_not_available(spec.name)));
  }
}

}  // namespace

// ---- replies and texts -----------------------------------------------------------------

Reply reply_json(const nlohmann::ordered_json& value) { return json::compact(value); }
// This JSON type keeps object keys sorted, while the ordered one above keeps insertion order, so
// the argument's type decides the member order.
Reply reply_json(const nlohmann::json& value) { return json::compact(value); }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string command_not_available(std::string_view name) {
  return "command " + std::string(name) + " is not available yet";
}
std::string state_not_managed(std::string_view field, std::string_view cmd) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(cmd) +
         "`. You must call `.manage()` before using this command";
}
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// ---- Args ------------------------------------------------------------------------------

const Json& Args::at(std::string_view key) const {
  // One static null stands for every missing key, so the returned reference stays valid and the
  // typed getters need just a type test.
  static const Json kNull;
  auto it = values_.find(key);
  return it == values_.end() ? kNull : it->second;
}
void Args::set(std::string_view key, Json value) { values_[std::string(key)] = std::move(value); }
bool Args::given(std::string_view key) const { return values_.contains(key); }
// A missing key or a value of another type gives a reference to a static empty string; opt_text
// tells that apart from a given empty one.
const std::string& Args::text(std::string_view key) const {
  static const std::string kEmpty;
  const auto& v = at(key);
  return v.is_string() ? v.get_ref<const std::string&>() : kEmpty;
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
bool Args::boolean(std::string_view key) const { return at(key).is_boolean() && at(key).get<bool>(); }
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
double Args::number(std::string_view key) const { return at(key).is_number() ? at(key).get<double>() : 0.0; }
uint32_t Args::u32(std::string_view key) const {
  // The narrowing loses nothing for arguments decoded as U32 or OptU32, since read_unsigned
  // refused anything above 4294967295.
  return at(key).is_number_unsigned() ? static_cast<uint32_t>(at(key).get<uint64_t>()) : 0;
}
std::optional<uint32_t> Args::opt_u32(std::string_view key) const {
  if (!at(key).is_number_unsigned()) return std::nullopt;
  return static_cast<uint32_t>(at(key).get<uint64_t>());
}
uint64_t Args::u64(std::string_view key) const {
  return at(key).is_number_unsigned() ? at(key).get<uint64_t>() : 0;
}
const Json& Args::structured(std::string_view key) const { return at(key); }

Result<Args> decode_args(const CommandSpec& spec, std::string_view args_json) {
  Args out;
  // Returns before the text is looked at, so a command without arguments accepts even malformed
  // JSON.
  if (spec.args.empty()) return out;  // keys a command does not take are ignored
  auto members = object_member_texts(args_json);
  if (!members) return fail(members.error());
  for (const auto& arg : spec.args) {
    auto it = members->find(arg.key);
    // An explicit null counts as absent for optional kinds alone. A required Text given null is
    // not "missing"; it goes on and fails as "invalid type: null, expected a string".
    const bool absent = it == members->end() || it->second == "null";
    if (absent && optional_kind(arg.kind)) continue;
    if (it == members->end()) {
      return fail(invalid_args(arg.key, spec.name,
                               "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
    }
    // The reader gets the raw text, not a parsed value; a structured argument without a reader
    // takes the general path below.
    if ((arg.kind == ArgKind::Structured || arg.kind == ArgKind::OptStructured) && arg.read) {
      auto v = arg.read(it->second);
      if (!v) return fail(invalid_args(arg.key, spec.name, v.error()));
      out.set(arg.key, std::move(*v));
      continue;
    }
    auto v = read_kind(arg, Json::parse(it->second));
    if (!v) return fail(invalid_args(arg.key, spec.name, v.error()));
    out.set(arg.key, std::move(*v));
  }
  return out;
}

// ---- CommandBridge ---------------------------------------------------------------------

CommandBridge::CommandBridge(AppHandle& app, std::vector<CommandSpec> commands)
    : app_(app), commands_(std::move(commands)) {}

// The pointer refers into the command table, whose size is fixed after construction; set_body
// assigns within an element, so the pointer stays valid.
const CommandSpec* CommandBridge::find(std::string_view cmd) const {
  // A fixed set of names: compare lengths first, then bytes; no allocation.
  for (const auto& c : commands_) {
    if (c.name.size() == cmd.size() && c.name == cmd) return &c;
  }
  return nullptr;
}

bool CommandBridge::set_body(std::string_view name, PlainBody body) {
  for (auto& c : commands_) {
    if (c.name == name) {
      // The other form is cleared as well. Otherwise an old plain body would still win over a new
      // deferred one in run_call.
      c.body = Body{std::move(body), {}};
      return true;
    }
  }
  return false;
}

bool CommandBridge::set_body(std::string_view name, DeferredBody body) {
  for (auto& c : commands_) {
    if (c.name == name) {
      c.body = Body{{}, std::move(body)};
      return true;
    }
  }
  return false;
}

bool CommandBridge::invoke_handler(std::string_view cmd, std::string_view args_json, ReplyFn reply,
                                   std::string_view window) {
  const CommandSpec* spec = find(cmd);
  // Leaves before the guard exists, so an unknown name does not trigger its dropped-call answer.
  if (!spec) return false;
  auto once = std::make_shared<ReplyOnce>(std::string(cmd), std::move(reply));
  if (spec->exec == Exec::Sync) {
    run_call(app_, *spec, std::string(args_json), std::string(window), once);
    return true;
  }
  auto* io = app_.runtime();
  if (!io) {
    once->answer(fail("command " + std::string(cmd) + ": the application runtime is not running"));
    // The name was known and the reply has been given, so the call still counts as handled.
    return true;
  }
  // The views are copied into strings because the caller's buffers may be gone when the task runs.
  // The task also keeps the guard alive until then.
  boost::asio::post(*io, [this, spec, args = std::string(args_json), win = std::string(window), once] {
    run_call(app_, *spec, args, win, once);
  });
  return true;
}

// ---- harness ---------------------------------------------------------------------------

void call_command_async(CommandBridge& bridge, std::string_view cmd, std::string_view args_json, ReplyFn reply) {
  // The bridge takes its callback by value and discards it for an unknown name, so the original is
  // shared to remain callable here.
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  if (!bridge.invoke_handler(cmd, args_json, [shared](Reply r) { (*shared)(std::move(r)); })) {
    (*shared)(fail(command_not_found(cmd)));
  }
}

Reply call_command(CommandBridge& bridge, std::string_view cmd, std::string_view args_json) {
  // The callback has to be copyable to fit in a std::function and a promise is not, hence the
  // shared pointer.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  call_command_async(bridge, cmd, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
  // Blocks until the reply arrives; a call destroyed unanswered also releases it, through the
  // guard's error.
  return future.get();
}

}  // namespace nimbet::app
