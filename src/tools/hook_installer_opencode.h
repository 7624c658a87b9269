// The Nimbet plugin of OpenCode and Kilo Code: a module in the tool's plugins folder and its
// reference in the tool's opencode.json, and the "ask" permission rules that let the tool's
// own prompt take over when Nimbet passes a request through. Home folder only.
#pragma once
#include <string_view>

#include "tools/hook_installer.h"

namespace nimbet::tools {

inline constexpr std::string_view kOpencodeSchemaUrl = "https://opencode.ai/config.json";
inline constexpr std::string_view kKiloSchemaUrl = "https://app.kilo.ai/config.json";
inline constexpr std::string_view kOpencodePluginFile = "nimbet-hook.mjs";
inline constexpr std::string_view kOpencodeLegacyPluginFile = "nimbet-hook.js";

// The folder the tool ("opencode" or "kilo") reads its configuration from, as the tool finds
// it: $XDG_CONFIG_HOME/<tool> when that is an absolute path, else <home>/.config/<tool>.
fs::path opencode_config_dir(const InstallerEnv& env, std::string_view tool, const fs::path& home);
fs::path opencode_config_dir(const InstallerEnv& env, std::string_view tool);  // home: user_home

Status install_opencode_plugin(const InstallerEnv& env);
Status uninstall_opencode_plugin(const InstallerEnv& env);
Status install_kilo_plugin(const InstallerEnv& env);
Status uninstall_kilo_plugin(const InstallerEnv& env);
// Rewrites the plugin module in `plugins_dir` where one of Nimbet's is already there; the
// tool's opencode.json is not touched.
Status refresh_opencode_plugin(const InstallerEnv& env, const fs::path& plugins_dir);

// The plugin module's bytes, as shipped in this build.
std::string_view opencode_plugin_script();

// Makes the rule `key` of `permission` in the configuration file "ask" when no rule is there:
// "wrote" (added and written), "already" (the rule is "ask", or `permission` is not an
// object), "skipped" (another rule is the user's choice). Only a missing file counts as {};
// `invalid_root` answers a root that is not an object. Nothing is written but for "wrote".
Result<std::string> ensure_permission_ask_rule(const fs::path& config, std::string_view key,
                                               std::string_view schema_url, std::string_view invalid_root);
// The same for the tool's own file ("opencode" or "kilo"), with "." as the home when there
// is no profile folder.
Result<std::string> ensure_passthrough_rule(const InstallerEnv& env, std::string_view tool, std::string_view key);

}  // namespace nimbet::tools
