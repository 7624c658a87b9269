// Bodies of the web UI's settings commands: the agent tools' approval settings and the
// activity log's history.
// Replies are JSON texts; errors are plain texts the bridge sends back as they are.
#pragma once
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/lib.h"
#include "core/error.h"
#include "tools/tool_config.h"

namespace nimbet::program {

using app::AppHandle;
using app::Invocation;
using app::Reply;

// get_tool_configs: the compact {"tools":{...}} of the shared copy.
Result<std::string> get_tool_configs(const tools::ToolConfigStore& configs);

// save_tool_config after its arguments were decoded (`config` with
// tools::read_tool_advanced_config_value): stores `config` under `tool` exactly as given; a
// failed write answers its error and changes nothing. On success the queue's action for
// `tool` is set through `set_action`, `tool-config:changed` goes to every window with a null
// payload, and the reply is "null".
Result<std::string> save_tool_config(AppHandle& app, tools::ToolConfigStore& configs,
                                     const tools::SetToolTimeoutAction& set_action, const std::string& tool,
                                     const tools::ToolAdvancedConfig& config);

// The same, decoding the call's arguments object itself: `tool` (text, used as the key exactly
// as given) and `config` (a ToolAdvancedConfig, read strictly). A bad argument answers
// "invalid args `{key}` for command `save_tool_config`: {reason}" and changes nothing.
Result<std::string> save_tool_config(AppHandle& app, tools::ToolConfigStore& configs,
                                     const tools::SetToolTimeoutAction& set_action, std::string_view args_json);

// The bridge's entries of the two commands above: the ToolConfigStore and the approval
// queue come from the registry; `config` was read by tools::read_tool_advanced_config_value.
Reply get_tool_configs_command(Invocation& call);
Reply save_tool_config_command(Invocation& call);

// ensure_opencode_passthrough_rule / ensure_kilo_passthrough_rule (`tool`: the permission key):
// an "ask" rule in the tool's opencode.json, so that a request Nimbet passes through gets the
// tool's own prompt. Reply: "wrote", "already" or "skipped" as a JSON string.
Reply ensure_opencode_passthrough_rule(Invocation& call);
Reply ensure_kilo_passthrough_rule(Invocation& call);

// log_read_history (offset, count: unsigned 64-bit): the activity log's history page as a
// JSON array of LogEntry, newest first.
Reply log_read_history(Invocation& call);

}  // namespace nimbet::program
