// The hub: status rows, install and uninstall by tool id, the hook command line and the
// start-up refresh.
#include "tools/hook_installer.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/files.h"
#include "core/utf8.h"
#include "tools/hook_installer_cli_configs.h"
#include "tools/hook_installer_codebuddy_family.h"
#include "tools/hook_installer_json_hooks.h"
#include "tools/hook_installer_openclaw.h"
#include "tools/hook_installer_opencode.h"
#include "tools/tool_profiles.h"

namespace nimbet::tools {

using Json = nlohmann::json;

namespace {

// These ids have hook files at fixed places under whichever home folder is given, so the same
// installer can be run a second time on a WSL home. hook_status_all and hook_install_command
// consult this list before they touch that second home.
constexpr std::string_view kFileBasedTools[] = {"claude", "codex",   "cursor", "gemini", "codebuddy", "workbuddy",
                                                "qoder",  "reasonix", "copilot", "kiro",  "kimi"};

// The error_code overload keeps a status check from throwing: a path that cannot be examined, for
// instance below a folder without permission, counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Follows symbolic links, so a settings folder linked from elsewhere counts, while a plain file of
// the same name does not.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Null stands for both "not an object" and "no such key", which lets callers walk nested settings
// one level at a time without exceptions. The pointer refers into `object` and is good only as
// long as that value lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <std::size_t N>
bool on_path(const InstallerEnv& env, const std::string_view (&names)[N]) {
  return find_on_path(env, std::span<const std::string_view>(names)).has_value();
}

// OpenCode and Kilo Code: the plugin listed in D/opencode.json and its module in D/plugins.
bool opencode_plugin_installed(const fs::path& dir) {
  // A missing or malformed config gives none here, so it reads as "not installed" rather than as
  // an error.
  auto config = parse_json_file(dir / "opencode.json");
  if (!config) return false;
  const Json* plugins = member(*config, "plugin");
  // Both halves are required: a listed plugin without its module, or a module that no config
  // lists, is not an installed integration.
  if (!plugins || !has_managed_plugin_ref(*plugins)) return false;
  return path_exists(dir / "plugins" / "nimbet-hook.mjs") || path_exists(dir / "plugins" / "nimbet-hook.js");
}

// Follows the settings down plugins.load.paths and plugins.entries.nimbet, then applies the
// switches that can turn a registered plugin off. A level that is missing or of the wrong kind
// ends the check with false, except for the optional `enabled`, `deny` and `allow`.
bool openclaw_plugin_installed(const InstallerEnv& env) {
  const fs::path dir = openclaw_plugin_dir(env);
  // All three files must be there to count as installed, while refresh_installed_payloads acts
  // when just one of them is left.
  for (const char* f : {"index.js", "openclaw.plugin.json", "package.json"}) {
    if (!path_exists(dir / f)) return false;
  }
  auto config = parse_json_file(openclaw_config_path(env));
  if (!config) return false;
  const Json* plugins = member(*config, "plugins");
  if (!plugins) return false;
  const Json* load = member(*plugins, "load");
  const Json* paths = load ? member(*load, "paths") : nullptr;
  if (!paths || !paths->is_array() || paths->empty() || !has_path_entry(*paths, dir)) return false;
  const Json* entries = member(*plugins, "entries");
  const Json* entry = entries ? member(*entries, "nimbet") : nullptr;
  if (!entry || !entry->is_object()) return false;
  // A missing `enabled`, or one that is not a boolean, counts as on; a literal false is what turns
  // the plugin off.
  if (const Json* enabled = member(*entry, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>()) {
    return false;
  }
  // Tested before the allow list, so a plugin named in both lists counts as off.
  if (const Json* deny = member(*plugins, "deny"); deny && deny->is_array() && has_plugin_id(*deny)) return false;
  // Without an `allow` array there is no restriction, but once the array exists it has to name the
  // plugin. With "allow": [] the result is therefore false.
  if (const Json* allow = member(*plugins, "allow"); allow && allow->is_array() && !has_plugin_id(*allow)) {
    return false;
  }
  return true;
}

// The TOML is searched as plain text and not parsed, so the answer does not depend on how the
// tables are laid out. An unreadable file counts as not installed.
bool kimi_hooks_installed(const fs::path& config) {
  auto text = files::read_file(config);
  return text && is_managed_hook_command(*text);
}

HookStatus row(std::string_view name, fs::path config, bool installed, bool available) {
  return HookStatus{std::string(name), std::move(config), installed, available};
}

}  // namespace

// The comparison is exact and case-sensitive: "claude" is found, while the display name "Claude
// Code" is not.
bool is_file_based_tool(std::string_view tool) {
  return std::ranges::find(kFileBasedTools, tool) != std::end(kFileBasedTools);
}

// ---- Status ---------------------------------------------------------------------------------

bool hook_entry_present(const fs::path& path) {
  auto value = read_json_config(path);
  if (!value) return false;
  // Searching the serialised text finds the command at whatever depth a tool keeps it, so one test
  // serves all the JSON layouts. A missing file arrives as {} and holds no match.
  return is_managed_hook_command(json::compact(*value));
}

// The order of the rows is a contract: hook_status_all pairs row i with entry i of the tool table.
// The config paths of Cline, Pi Agent, OpenClaw and Hermes come from `env` and not from `home`, so
// those do not change when a WSL home is passed.
std::vector<HookStatus> hook_status_rows(const InstallerEnv& env, const fs::path& home) {
  // The two flags have separate sources: `installed` depends on the file's content, `available` on
  // the folder alone. With ~/.codex present but no hooks.json in it, Codex is available and not
  // installed.
  auto json_row = [&](std::string_view name, const char* folder, const char* file) {
    const fs::path config = home / folder / file;
    return row(name, config, hook_entry_present(config), is_folder(home / folder));
  };
  constexpr std::string_view kReasonix[] = {"reasonix"};
  constexpr std::string_view kCline[] = {"cline"};
  constexpr std::string_view kKilo[] = {"kilo", "kilocode"};
  constexpr std::string_view kPi[] = {"pi"};

  const fs::path opencode = opencode_config_dir(env, "opencode", home);
  const fs::path kilo = opencode_config_dir(env, "kilo", home);
  const fs::path pi = pi_extension_dir(env);
  const fs::path hermes = hermes_home(env);
  const fs::path hermes_plugin = hermes / "plugins" / "nimbet";
  const fs::path documents = env.folders.documents().value_or(home / "Documents");

  std::vector<HookStatus> rows;
  rows.push_back(json_row("Claude Code", ".claude", "settings.json"));
  rows.push_back(json_row("Codex", ".codex", "hooks.json"));
  rows.push_back(json_row("Cursor", ".cursor", "hooks.json"));
  rows.push_back(json_row("Gemini", ".gemini", "settings.json"));
  rows.push_back(json_row("CodeBuddy", ".codebuddy", "settings.json"));
  auto workbuddy = json_row("WorkBuddy", ".workbuddy", "settings.json");
  // An application bundle in either Applications folder is enough, even when ~/.workbuddy does not
  // exist.
  workbuddy.available = workbuddy.available || path_exists(home / "Applications" / "WorkBuddy.app") ||
                        path_exists("/Applications/WorkBuddy.app");
  rows.push_back(std::move(workbuddy));
  rows.push_back(json_row("Qoder", ".qoder", "settings.json"));
  auto reasonix = json_row("Reasonix", ".reasonix", "settings.json");
  reasonix.available = reasonix.available || on_path(env, kReasonix);
  rows.push_back(std::move(reasonix));
  // The native shell is passed because the scripts looked for differ by shell. Availability has
  // four independent signs, any one of which is enough.
  rows.push_back(row("Cline", cline_hooks_dir(env), cline_hooks_installed(cline_hooks_dir(env), env.host.native_shell()),
                     is_folder(home / ".cline") || is_folder(documents / "Cline") || on_path(env, kCline) ||
                         cline_extension_installed(env)));
  // Copilot's file may stay after an uninstall with the user's own entries in it.
  rows.push_back(json_row("Copilot", ".copilot", "hooks/nimbet.json"));
  // A file with the right name is not sufficient: the agent must also carry Nimbet's description
  // and command, so a user's own agent called nimbet.json is not reported as installed.
  rows.push_back(row("Kiro", home / ".kiro" / "agents" / "nimbet.json",
                     is_managed_kiro_agent(home / ".kiro" / "agents" / "nimbet.json"), is_folder(home / ".kiro")));
  rows.push_back(row("Kimi", home / ".kimi" / "config.toml", kimi_hooks_installed(home / ".kimi" / "config.toml"),
                     is_folder(home / ".kimi")));
  rows.push_back(row("OpenCode", opencode / "plugins" / "nimbet-hook.mjs", opencode_plugin_installed(opencode),
                     is_folder(opencode)));
  rows.push_back(row("Kilo Code", kilo / "plugins" / "nimbet-hook.mjs", opencode_plugin_installed(kilo),
                     is_folder(kilo) || on_path(env, kKilo)));
  // The marker has to be there beside index.ts; an extension the user wrote in the same folder
  // does not count.
  rows.push_back(row("Pi Agent", pi, path_exists(pi / "index.ts") && is_managed_pi_marker(pi / ".nimbet-managed.json"),
                     is_folder(pi_agent_dir(env)) || path_exists(home / "Applications" / "Pi.app") ||
                         path_exists("/Applications/Pi.app") || on_path(env, kPi)));
  // The config file is tested apart from the state folder because OPENCLAW_CONFIG_PATH can place
  // it elsewhere.
  rows.push_back(row("OpenClaw", openclaw_config_path(env), openclaw_plugin_installed(env),
                     is_folder(openclaw_state_dir(env)) || path_exists(openclaw_config_path(env))));
  // A bare Hermes folder is not proof of the tool; its config or the program in its virtual
  // environment must exist as well.
  rows.push_back(row("Hermes", hermes_plugin, path_exists(hermes_plugin / "__init__.py") && path_exists(hermes_plugin / "plugin.yaml"),
                     is_folder(hermes) && (path_exists(hermes / "config.yaml") ||
                                           path_exists(hermes / "hermes-agent" / "venv" / "bin" / "hermes"))));
  return rows;
}

// Merges the WSL home's flags into the native rows. The number of rows and their config_path stay
// those of the native home.
std::vector<HookStatus> hook_status_all(const InstallerEnv& env) {
  auto rows = hook_status_rows(env, user_home(env));
  const auto wsl_home = env.wsl.wsl_home();
  if (!wsl_home) return rows;
  const auto wsl_rows = hook_status_rows(env, *wsl_home);
  // The index serves both lists, so row i and table entry i have to describe the same tool. The
  // double bound keeps a table of another length from being read past its end.
  for (std::size_t i = 0; i < rows.size() && i < tool_table().size(); ++i) {
    // Tools outside the file-based list are not installed by a second pass in WSL, so their native
    // row stands alone.
    if (!is_file_based_tool(tool_table()[i].id)) continue;
    auto other = std::ranges::find(wsl_rows, rows[i].name, &HookStatus::name);
    if (other == wsl_rows.end()) continue;
    // Either side is enough. With no ~/.claude natively but one in WSL, false || true makes Claude
    // Code available, although the path shown is still the native one.
    rows[i].installed = rows[i].installed || other->installed;
    rows[i].available = rows[i].available || other->available;
  }
  return rows;
}

// The ordered type keeps the keys as they are inserted; plain nlohmann::json would sort them and
// put "available" first.
nlohmann::ordered_json hook_status_json(std::span<const HookStatus> rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j;
    j["name"] = r.name;
    // A path may hold bytes that are not UTF-8, and nlohmann's default dump throws on such text,
    // so they are replaced here.
    j["config_path"] = utf8::lossy(r.config_path.string());
    j["installed"] = r.installed;
    j["available"] = r.available;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- Install and uninstall --------------------------------------------------------------------

Status install_for_tool(const InstallerEnv& env, const InstallTarget& target, std::string_view tool, bool install) {
  // Branches that pass `home` or `target` work on the folder given. Those that pass `env` alone
  // act on the machine's own locations, so calling them for a WSL home would just repeat the
  // native work; hook_install_command avoids that with is_file_based_tool.
  const fs::path& home = target.home;
  // Where taking Nimbet's entries out of the JSON is all an uninstall needs, the shared removal is
  // used directly. Tools with more to undo have their own function.
  if (tool == "claude") return install ? install_claude_hooks(env, target) : remove_managed_json_hooks(home / ".claude/settings.json");
  if (tool == "codex") return install ? install_codex_hooks(env, target) : remove_managed_json_hooks(home / ".codex/hooks.json");
  if (tool == "qoder") return install ? install_qoder_hooks(env, target) : uninstall_qoder_hooks(target);
  if (tool == "gemini") return install ? install_gemini_hooks(env, target) : uninstall_gemini_hooks(target);
  if (tool == "reasonix") {
    return install ? install_reasonix_hooks(env, target) : remove_managed_json_hooks(home / ".reasonix/settings.json");
  }
  if (tool == "cursor") return install ? install_cursor_hooks(env, target) : uninstall_cursor_hooks(env, target);
  if (tool == "copilot") return install ? install_copilot_hooks(env, target) : uninstall_copilot_hooks(env, target);
  if (tool == "kiro") return install ? install_kiro_agent(env, target) : uninstall_kiro_agent(env, target);
  if (tool == "kimi") return install ? install_kimi_hooks(env, target) : uninstall_kimi_hooks(env, target);
  if (tool == "codebuddy") {
    return install ? install_codebuddy_hooks(env, target) : remove_managed_json_hooks(home / ".codebuddy/settings.json");
  }
  if (tool == "workbuddy") return install ? install_workbuddy_hooks(env, target) : uninstall_workbuddy_hooks(target);
  if (tool == "cline") return install ? install_cline_hooks(env, target) : uninstall_cline_hooks(env);
  if (tool == "pi") return install ? install_pi_extension(env, pi_extension_dir(env)) : uninstall_pi_extension(env);
  if (tool == "opencode") return install ? install_opencode_plugin(env) : uninstall_opencode_plugin(env);
  if (tool == "kilo") return install ? install_kilo_plugin(env) : uninstall_kilo_plugin(env);
  if (tool == "openclaw") return install ? install_openclaw_plugin(env) : uninstall_openclaw_plugin(env);
  if (tool == "hermes") return install ? install_hermes_plugin(env) : uninstall_hermes_plugin(env);
  return fail("Unknown tool: " + std::string(tool));
}

// Does the native home first and the WSL home second. A native failure ends the call with an error
// before WSL is touched, whereas a WSL failure is reported inside a successful result, because the
// native change has already been made.
Result<std::string> hook_install_command(const InstallerEnv& env, std::string_view tool, bool install) {
  const std::string verb = install ? "Installed" : "Uninstalled";
  const std::string not_found = std::string(kHookProgramName) + " not found";
  // Checked for installs alone: an uninstall has to work even when the hook program is gone. It
  // also runs before the id is looked at, so an unknown tool with no program reports the missing
  // program.
  if (install && !find_hook_program(env)) return fail(not_found);
  if (auto st = install_for_tool(env, {user_home(env), false}, tool, install); !st) return fail(st.error());
  const std::string done = verb + " hook for " + std::string(tool);
  if (!is_file_based_tool(tool)) return done;
  const auto wsl_home = env.wsl.wsl_home();
  if (!wsl_home) return done;
  Status wsl_side = install && !find_hook_program(env) ? Status(fail(not_found))
                                                       : install_for_tool(env, {*wsl_home, true}, tool, install);
  // For example "Installed hook for codex; WSL side failed: nimbet-hook not found". Callers that
  // need to know about WSL must read the text, since the result counts as success.
  if (!wsl_side) return done + "; WSL side failed: " + wsl_side.error();
  return done + " (native + WSL)";
}

// ---- The hook command line ----------------------------------------------------------------------

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes in sh, so the string is closed, a quote is
      // added in double quotes, and the string is opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// `source` is quoted for sh but goes in bare on Windows, so it must be a plain word without spaces
// or shell characters.
std::string hook_command_line(platform::CommandShell shell, std::string_view program, std::string_view source) {
  if (shell == platform::CommandShell::Posix) return sh_quote(program) + " --source " + sh_quote(source);
  // Always in double quotes, so that & | < > ^ ( ) in the path stay literal for cmd.
  std::string line = quote_command_line(program) + " --source " + std::string(source);
  // The finished line becomes one argument, with its inner quotes escaped: "C:\a b\h.exe" --source
  // codex turns into cmd.exe /d /s /c "\"C:\a b\h.exe\" --source codex".
  if (source == "codex") line = "cmd.exe /d /s /c " + quote_command_line(line);
  return line;
}

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // Doubling is PowerShell's own escape inside a single-quoted literal: it's becomes 'it''s'.
    if (c == '\'') out += c;
  }
  out += '\'';
  return out;
}

namespace {

// The program a hook line names, after renewing the stable copy: its WSL path (wsl), else
// the copy, else the program itself.
Result<std::string> hook_program_for(const InstallerEnv& env, bool wsl) {
  const std::string name(kHookProgramName);
  const auto program = find_hook_program(env);
  if (!program) return fail(name + " not found; Nimbet hooks require the native hook binary");
  // The copy is renewed on each call, so building a command line also writes to disk.
  const auto copy = stable_hook_copy(env, *program);
  // A native hook can still run from the original place when the copy failed; WSL gets no such
  // fallback and fails below.
  if (!wsl) return (copy ? *copy : *program).string();
  if (!copy) return fail("failed to prepare stable " + name + " for WSL hooks");
  const std::string shown = utf8::lossy(copy->string());
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link in the copy's place is refused as not
  // being a regular file.
  const auto st = fs::symlink_status(*copy, ec);
  // The last `ec` test is needed because file_size reports failure as the largest value and not as
  // 0, which would pass the size test.
  if (ec || !fs::is_regular_file(st) || fs::file_size(*copy, ec) == 0 || ec) {
    return fail(shown + " does not exist or is empty");
  }
  // A path that is not valid UTF-8 is not handed to the converter; it ends in the same error as a
  // failed conversion.
  const auto wsl_path = utf8::is_valid(copy->string()) ? env.wsl.wsl_path(*copy) : std::nullopt;
  if (!wsl_path) return fail(shown + " cannot be converted to a WSL path");
  return *wsl_path;
}

}  // namespace

Result<std::string> build_hook_command(const InstallerEnv& env, bool wsl, std::string_view source) {
  auto program = hook_program_for(env, wsl);
  if (!program) return fail(program.error());
  // A WSL hook is run by a Linux shell whatever the host's native shell is, so the flag decides
  // before the host is asked.
  return hook_command_line(wsl ? platform::CommandShell::Posix : env.host.native_shell(), *program, source);
}

// In PowerShell a quoted path at the start of a statement is just a string, so the script that
// takes this line must put the call operator & before it.
Result<std::string> build_powershell_hook_command(const InstallerEnv& env, bool wsl, std::string_view source) {
  auto program = hook_program_for(env, wsl);
  if (!program) return fail(program.error());
  return ps_quote(*program) + " --source " + std::string(source);
}

// Unlike hook_command_line, the source is left unquoted here, so it has to be a plain word.
Result<std::string> build_sh_hook_command(const InstallerEnv& env, bool wsl, std::string_view source) {
  auto program = hook_program_for(env, wsl);
  if (!program) return fail(program.error());
  return sh_quote(*program) + " --source " + std::string(source);
}

// ---- Start-up refresh ----------------------------------------------------------------------------

RefreshSteps installer_refresh_steps(const InstallerEnv& env) {
  // The lambdas keep a reference to `env`, so the returned steps must not outlive it.
  return RefreshSteps{
      .opencode = [&env](const fs::path& dir) { return refresh_opencode_plugin(env, dir); },
      .openclaw = [&env](const fs::path& dir) { return write_openclaw_plugin_files(env, dir); },
      .hermes = [&env](const fs::path& dir) { return write_hermes_plugin_files(env, dir); },
      .pi = [&env](const fs::path& dir) { return refresh_pi_extension(env, dir); },
      .cline = [&env](bool wsl) { return refresh_cline_hooks(env, wsl); },
  };
}

// Works on the machine's own folders: `target` supplies just the `wsl` flag for Cline, and its
// `home` is not used. The steps are passed in, so the order and the conditions can be exercised
// without real installers.
Status refresh_installed_payloads(const InstallerEnv& env, const InstallTarget& target, const RefreshSteps& steps) {
  // Tested before the first step, so no payload is rewritten when there is no program for it to
  // call.
  if (!find_hook_program(env)) return fail(std::string(kHookProgramName) + " not found");
  const fs::path home = user_home(env);
  // No existence test is made here, unlike for the three plugins below: the step is called for
  // both tools and must cope with a folder that holds no plugin.
  if (auto st = steps.opencode(opencode_config_dir(env, "opencode", home) / "plugins"); !st) return st;
  if (auto st = steps.opencode(opencode_config_dir(env, "kilo", home) / "plugins"); !st) return st;
  // One surviving file is taken as a sign of an installation, so a damaged one is completed. An
  // OpenClaw folder holding just package.json is rewritten, while an empty or missing folder is
  // left alone.
  auto any_of = [](const fs::path& dir, std::initializer_list<const char*> names) {
    return std::ranges::any_of(names, [&](const char* n) { return path_exists(dir / n); });
  };
  if (const fs::path dir = openclaw_plugin_dir(env); any_of(dir, {"index.js", "openclaw.plugin.json", "package.json"})) {
    if (auto st = steps.openclaw(dir); !st) return st;
  }
  if (const fs::path dir = hermes_home(env) / "plugins" / "nimbet"; any_of(dir, {"__init__.py", "plugin.yaml"})) {
    if (auto st = steps.hermes(dir); !st) return st;
  }
  if (const fs::path dir = pi_extension_dir(env); any_of(dir, {"index.ts", ".nimbet-managed.json"})) {
    if (auto st = steps.pi(dir); !st) return st;
  }
  // Reached only when all the earlier steps succeeded; Cline's result is then the result of the
  // whole refresh.
  return steps.cline(target.wsl);
}

Status refresh_installed_payloads(const InstallerEnv& env, const InstallTarget& target) {
  // The temporary steps live until the call returns, so their reference to `env` stays valid
  // throughout.
  return refresh_installed_payloads(env, target, installer_refresh_steps(env));
}

Status refresh_installed_payloads(const InstallTarget& target) {
  return refresh_installed_payloads(linux_installer_env(), target);
}

}  // namespace nimbet::tools
