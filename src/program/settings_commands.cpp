/*
 * Reads and changes the agent tools' settings and pages through the activity log for the web UI.
 * Saving has two ways in: one takes the raw arguments text and cuts it into members, the other
 * takes arguments the bridge has already decoded. Both end in the same overload, which stores the
 * config and then announces the change. The bridge entries look up their shared objects first, so
 * a missing one answers an error before anything is written.
 */
#include "program/settings_commands.h"

#include <map>

#include <nlohmann/json.hpp>

#include "app/activity_log.h"
#include "program/app_setup.h"
#include "program/hook_commands.h"
#include "permission/approval_queue.h"
#include "core/json_reader.h"
#include "tools/hook_installer_opencode.h"

namespace nimbet::program {

using namespace app;

namespace {

constexpr std::string_view kSaveToolConfig = "save_tool_config";

// For key "tool" and reason "x" this gives "invalid args `tool` for command `save_tool_config`:
// x".
std::string arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The raw text of each member of a JSON object, so that an argument can be read strictly
// (a repeated member inside it stays visible). A repeated argument keeps its last value.
// `text` must already be valid JSON.
std::map<std::string, std::string_view> member_texts(std::string_view text) {
  // The values are views into `text`, so the caller must keep that text alive while it uses the
  // map. For {"tool":"a","config":{"x":[1]}} the map holds "a" with its quotes under tool, and
  // {"x":[1]} under config.
  std::map<std::string, std::string_view> out;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    // A backslash steps over two characters, so an escaped quote does not end the string. `i` ends
    // just past the closing quote.
    ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
  };
  auto skip_value = [&] {
    // Counts open brackets; the value ends when the count returns to 0. For [1,{"a":"]"}] it goes
    // 1, 2, 1, 0, as the bracket inside the string is skipped along with the string.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return;  // end of the enclosing object
        if (--depth == 0) {
          ++i;
          return;
        }
      }
      // Ends a number, true, false or null; inside a container, commas and blanks belong to the
      // value.
      if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) return;
      ++i;
    }
  };
  skip_ws();
  if (i >= text.size() || text[i] != '{') return out;
  ++i;
  while (true) {
    skip_ws();
    if (i >= text.size() || text[i] != '"') break;
    const std::size_t key_start = i;
    skip_string();
    auto key = json::parse(text.substr(key_start, i - key_start));
    skip_ws();
    ++i;  // ':'
    skip_ws();
    const std::size_t value_start = i;
    skip_value();
    if (key && key->is_string()) out[key->get<std::string>()] = text.substr(value_start, i - value_start);
    skip_ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

}  // namespace

Result<std::string> get_tool_configs(const tools::ToolConfigStore& configs) {
  return tools::tool_configs_json(configs.snapshot());
}

Result<std::string> save_tool_config(AppHandle& app, tools::ToolConfigStore& configs,
                                     const tools::SetToolTimeoutAction& set_action, std::string_view args_json) {
  // The whole text is parsed only to prove that it is a valid object, since the member scan below
  // does not check syntax. The values themselves are read from the raw text, because a parsed tree
  // would no longer show repeated members.
  if (auto parsed = json::parse(args_json); !parsed) {
    return fail(arg_error("tool", kSaveToolConfig, parsed.error()));
  } else if (!parsed->is_object()) {
    return fail(arg_error("tool", kSaveToolConfig, "invalid type: arguments are not a JSON object, expected a map"));
  }
  const auto members = member_texts(args_json);

  auto tool_text = members.find("tool");
  // Only an absent member is reported as missing; an explicit null is present and goes on to the
  // reader.
  if (tool_text == members.end()) {
    return fail(arg_error("tool", kSaveToolConfig, "command save_tool_config missing required key tool"));
  }
  auto tool = json::read_value(tool_text->second, json::str("tool", true));
  if (!tool) return fail(arg_error("tool", kSaveToolConfig, tool.error()));

  auto config_text = members.find("config");
  if (config_text == members.end()) {
    return fail(arg_error("config", kSaveToolConfig, "command save_tool_config missing required key config"));
  }
  auto config = tools::read_tool_advanced_config(config_text->second);
  if (!config) return fail(arg_error("config", kSaveToolConfig, config.error()));

  return save_tool_config(app, configs, set_action, tool->get<std::string>(), *config);
}

Result<std::string> save_tool_config(AppHandle& app, tools::ToolConfigStore& configs,
                                     const tools::SetToolTimeoutAction& set_action, const std::string& tool,
                                     const tools::ToolAdvancedConfig& config) {
  // The event follows a successful save, so a window that reads the configs again on hearing it
  // finds the new one, and a failed save announces nothing.
  if (auto st = configs.save(tool, config, set_action); !st) return fail(st.error());
  app.events().emit("tool-config:changed", nlohmann::json(nullptr));
  // The JSON text null, not a JSON string.
  return std::string("null");
}

Reply get_tool_configs_command(Invocation& call) {
  auto configs = call.app.try_state<tools::ToolConfigStore>();
  if (!configs) return fail(state_not_managed("configs", call.cmd));
  return get_tool_configs(*configs);
}

Reply save_tool_config_command(Invocation& call) {
  auto configs = call.app.try_state<tools::ToolConfigStore>();
  if (!configs) return fail(state_not_managed("configs", call.cmd));
  // Looked up before the save, so a missing queue cannot leave a stored config without its timeout
  // action.
  auto queue = call.app.try_state<permission::SharedApprovalQueue>();
  if (!queue) return fail(state_not_managed("queue", call.cmd));
  auto config = tools::tool_advanced_config_from_value(call.args.structured("config"));
  if (!config) return fail(invalid_args("config", call.cmd, config.error()));
  return save_tool_config(call.app, *configs, queue_timeout_action_setter(queue), call.args.text("tool"), *config);
}

namespace {

// Two different tools meet here: the parameter picks whose rule file is meant, while the call's
// "tool" argument is the permission key the rule is for.
Reply passthrough_rule(Invocation& call, std::string_view tool) {
  auto outcome = tools::ensure_passthrough_rule(installer_env(call.app), tool, call.args.text("tool"));
  if (!outcome) return fail(outcome.error());
  return reply_json(nlohmann::json(*outcome));
}

}  // namespace

Reply ensure_opencode_passthrough_rule(Invocation& call) { return passthrough_rule(call, "opencode"); }
Reply ensure_kilo_passthrough_rule(Invocation& call) { return passthrough_rule(call, "kilo"); }

Reply log_read_history(Invocation& call) {
  auto store = call.app.try_state<LogStore>();
  if (!store) return fail(state_not_managed("store", call.cmd));
  // The ordered type keeps each entry's keys in the order they were added; plain nlohmann::json
  // would sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : read_log_history(*store, call.args.u64("offset"), call.args.u64("count"))) {
    out.push_back(log_entry_json(e));
  }
  return reply_json(out);
}

}  // namespace nimbet::program
