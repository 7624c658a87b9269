// The command bridge: the one road from the web UI into native code. A call is a command
// name and one JSON object of arguments; its one reply is the result as JSON text or an
// error text. The bridge knows the 81 names, decodes each command's arguments by key and
// kind, and runs the body at once (sync) or as a task on the application's runtime (async).
//
// The program puts every subsystem's bodies into the table it hands the bridge; a command whose
// subsystem is not built yet answers "command <name> is not available yet" after its
// arguments decoded.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/error.h"

namespace nimbet::app {

// A command's outcome: the result as JSON text, or the error text.
using Reply = Result<std::string>;
Reply reply_json(const nlohmann::ordered_json& value);
Reply reply_json(const nlohmann::json& value);
inline Reply reply_null() { return std::string("null"); }

enum class ArgKind { Text, OptText, Bool, OptBool, Number, U32, OptU32, U64, Structured, OptStructured };
enum class Exec { Sync, Async };

// The owner's reader of a structured argument: its JSON text in, the value or the reason out.
using StructuredReader = std::function<std::expected<nlohmann::json, std::string>(std::string_view text)>;

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  StructuredReader read = {};  // Structured and OptStructured only; none: any JSON value is taken
};

// Arguments after decoding: every required one is present with its kind; an optional one
// that was null or absent is not given.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  double number(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  const nlohmann::json& structured(std::string_view key) const;
  bool given(std::string_view key) const;

  void set(std::string_view key, nlohmann::json value);

 private:
  const nlohmann::json& at(std::string_view key) const;
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

// One call as a body sees it. Shared objects come from `app` (the registry), never from the
// JSON arguments.
struct Invocation {
  AppHandle& app;
  std::string cmd;
  std::string window;
  Args args;
};

// Answers a call; the bridge makes sure only the first answer counts.
using ReplyFn = std::function<void(Reply)>;

// A body that answers at once.
using PlainBody = std::function<Reply(Invocation&)>;
// A body that answers later: it must call `done` once, from any thread (see lib_async.h for
// coroutine bodies on the application's runtime).
using DeferredBody = std::function<void(std::shared_ptr<Invocation> call, ReplyFn done)>;

struct Body {
  PlainBody plain;
  DeferredBody deferred;
};

struct CommandSpec {
  std::string_view name;
  Exec exec;
  std::vector<ArgSpec> args;  // in the order the body takes them: the first failing one decides
  Body body;
};

// "Command {} not found", what the caller answers when invoke_handler returns false.
std::string command_not_found(std::string_view name);
// "command {} is not available yet"
std::string command_not_available(std::string_view name);
// A shared object the body needs is not registered (setup registers all before any call).
std::string state_not_managed(std::string_view field, std::string_view cmd);
// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);

// The members of a JSON object text as key -> the member's value text (a key given twice:
// the last wins); a text that is JSON but no object has no members; "" counts as {}.
Result<std::map<std::string, std::string_view, std::less<>>> object_member_texts(std::string_view text);

// Decodes `args_json` (one JSON object; "" counts as {}) for `spec`: the argument error of the
// first argument that fails, in the order of spec.args.
Result<Args> decode_args(const CommandSpec& spec, std::string_view args_json);

class CommandBridge {
 public:
  // The bridge over `commands` (the program's table of all commands); async bodies run on
  // app.runtime().
  CommandBridge(AppHandle& app, std::vector<CommandSpec> commands);

  // Replaces one command's body (tests pass fakes here) before any call; false for an unknown
  // name. The bridge must outlive the tasks of its async calls.
  bool set_body(std::string_view name, PlainBody body);
  bool set_body(std::string_view name, DeferredBody body);

  // Known name (matched byte for byte): takes over the call, answers `reply` exactly once
  // (sync: before returning; async: from a task on the runtime, argument errors included)
  // and returns true. Unknown name: answers nothing and returns false.
  bool invoke_handler(std::string_view cmd, std::string_view args_json, ReplyFn reply,
                      std::string_view window = "panel");

  const CommandSpec* find(std::string_view cmd) const;
  AppHandle& app() const { return app_; }

 private:
  AppHandle& app_;
  std::vector<CommandSpec> commands_;
};

// The harness: calls a command by name with a JSON argument text and waits, without
// sleeping, for its reply; an unknown name answers "Command {} not found". Must not run on
// one of the runtime's own threads (the async reply comes from there).
Reply call_command(CommandBridge& bridge, std::string_view cmd, std::string_view args_json);

// Same without waiting: `reply` is called once, also for an unknown name.
void call_command_async(CommandBridge& bridge, std::string_view cmd, std::string_view args_json, ReplyFn reply);

}  // namespace nimbet::app
