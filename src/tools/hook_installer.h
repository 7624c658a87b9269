// Connecting the agent tools to Nimbet: the hub behind `detect_tools`, `install_hook` and
// `uninstall_hook`, and the operations every installer shares (where the tools' folders are,
// the hook program and its stable copy, the tools' JSON settings files, command lines).
//
// Nothing here keeps state: what is installed is read from the tools' own files each time.
// A tool's settings file is the user's: it is read whole, changed in memory and replaced
// atomically in one write; a file that cannot be read or parsed is never written.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/host_facts.h"
#include "platform/known_folders.h"
#include "platform/wsl_facts.h"

namespace nimbet::tools {

namespace fs = std::filesystem;

// Where an installer works: the home folder whose tool files it edits, and whether the hook
// command is written in its WSL form.
struct InstallTarget {
  fs::path home;
  bool wsl = false;
};

// An environment variable's value; an empty one counts as unset (none).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// What the installers learn from the machine. The references must outlive every call.
struct InstallerEnv {
  const platform::KnownFolders& folders;
  const platform::WslFacts& wsl;
  const platform::HostFacts& host;
  EnvLookup env = process_env();
};

// The machine's own: $HOME and the XDG folders, no WSL home, /proc/self/exe, the process's
// environment.
const InstallerEnv& linux_installer_env();

// ---- The hub ------------------------------------------------------------------------------

// One row of `detect_tools`.
struct HookStatus {
  std::string name;         // display name, "Claude Code"
  fs::path config_path;     // what the tool's installer writes
  bool installed = false;   // Nimbet's integration is in the tool's configuration
  bool available = false;   // the tool itself is on the machine
};
// [{"name","config_path","installed","available"}, ...] in that key order.
nlohmann::ordered_json hook_status_json(std::span<const HookStatus> rows);

// The 17 rows of the user's home, in the tool table's order; when there is a WSL home, the
// rows of the file-based tools also count what is installed and available there.
std::vector<HookStatus> hook_status_all(const InstallerEnv& env);
// The 17 rows for one home folder.
std::vector<HookStatus> hook_status_rows(const InstallerEnv& env, const fs::path& home);
// "nimbet-hook" anywhere in the file's JSON; a file that cannot be read or parsed holds none.
bool hook_entry_present(const fs::path& path);

// install_hook / uninstall_hook: "Installed hook for claude", "... (native + WSL)", or
// "...; WSL side failed: {}" when only the WSL home failed; errors "Unknown tool: {}",
// "nimbet-hook not found", or the native installer's error.
Result<std::string> hook_install_command(const InstallerEnv& env, std::string_view tool, bool install);
// One tool on one home; "Unknown tool: {}" for an id outside the table (matched exactly).
Status install_for_tool(const InstallerEnv& env, const InstallTarget& target, std::string_view tool, bool install);
// The eleven tools whose hooks are files under the home folder (also served in WSL).
bool is_file_based_tool(std::string_view tool);

// The command line an agent tool runs for each hook event: finds the hook program, renews
// its stable copy and writes the line for the shell that will run it (WSL: always POSIX).
Result<std::string> build_hook_command(const InstallerEnv& env, bool wsl, std::string_view source);
// The pure part: POSIX `'path' --source 'source'`; Windows `"path" --source source`, and for
// "codex" that line once more through `cmd.exe /d /s /c`.
std::string hook_command_line(platform::CommandShell shell, std::string_view program, std::string_view source);
// `text` single-quoted for sh, each "'" written '"'"'.
std::string sh_quote(std::string_view text);
// The same line for a PowerShell script: `'path' --source source`, the path a single-quoted
// literal (each "'" doubled), in which nothing expands ($, `, ;, & and parentheses stay text).
Result<std::string> build_powershell_hook_command(const InstallerEnv& env, bool wsl, std::string_view source);
std::string ps_quote(std::string_view text);
// The same line for a POSIX sh script: `'path' --source source`, the path sh-quoted.
Result<std::string> build_sh_hook_command(const InstallerEnv& env, bool wsl, std::string_view source);

// Brings the payload files of integrations already in place up to this build (setup runs it
// once at start-up). The JSON settings of the hook-based tools are not touched.
struct RefreshSteps {
  std::function<Status(const fs::path& plugins_dir)> opencode;  // OpenCode's, then Kilo Code's
  std::function<Status(const fs::path& plugin_dir)> openclaw;
  std::function<Status(const fs::path& plugin_dir)> hermes;
  std::function<Status(const fs::path& extension_dir)> pi;
  std::function<Status(bool wsl)> cline;
};
RefreshSteps installer_refresh_steps(const InstallerEnv& env);
// In order, the first error ending the run: the hook program must exist, then OpenCode, Kilo
// Code, OpenClaw (when one of its files exists), Hermes (when one of its files exists), Pi
// (when its extension or marker exists), Cline.
Status refresh_installed_payloads(const InstallerEnv& env, const InstallTarget& target, const RefreshSteps& steps);
Status refresh_installed_payloads(const InstallerEnv& env, const InstallTarget& target);
Status refresh_installed_payloads(const InstallTarget& target);

// ---- Locations (derived at each call) -------------------------------------------------------

fs::path user_home(const InstallerEnv& env);       // the profile folder, "/tmp" without one
fs::path documents_dir(const InstallerEnv& env);   // Documents, else <user_home>/Documents
fs::path hermes_home(const InstallerEnv& env);     // $HERMES_HOME, else <user_home>/.hermes
fs::path pi_agent_dir(const InstallerEnv& env);    // <user_home>/.pi/agent
fs::path pi_extension_dir(const InstallerEnv& env);
fs::path cline_hooks_dir(const InstallerEnv& env);
fs::path cline_legacy_hooks_dir(const InstallerEnv& env);
fs::path openclaw_plugin_dir(const InstallerEnv& env);
fs::path openclaw_state_dir(const InstallerEnv& env);   // $OPENCLAW_STATE_DIR, else <user_home>/.openclaw
fs::path openclaw_config_path(const InstallerEnv& env); // $OPENCLAW_CONFIG_PATH, else <state>/openclaw.json
fs::path stable_hook_copy_path(const InstallerEnv& env); // <user_home>/.nimbet/bin/nimbet-hook

// ---- The hook program ---------------------------------------------------------------------

inline constexpr std::string_view kHookProgramName = "nimbet-hook";

// Beside the running program (E, E/Resources, E/../Resources, E/binaries; first the file
// "nimbet-hook", then a non-empty regular file "nimbet-hook-…"); a development layout
// <x>/target/{debug,release} looks in <x>/binaries first.
std::optional<fs::path> find_hook_program(const InstallerEnv& env);
std::optional<fs::path> find_prefixed_hook_exe(const fs::path& folder);
// Copies `program` to the stable place (a new file renamed over the old one, mode 0755, so
// a hook running from the old copy is not disturbed); none when the copy failed.
std::optional<fs::path> stable_hook_copy(const InstallerEnv& env, const fs::path& program);

// ---- JSON settings files --------------------------------------------------------------------

// A missing file reads as {}; any other failure is "failed to read {path}: {error}"; a text
// that is not JSON is "{path} is not valid JSON: {message}". The root may be of any kind.
Result<nlohmann::json> read_json_config(const fs::path& path);
// The whole file parsed as JSON; none when it cannot be read or parsed (for the tests of what
// is installed, which never fail).
std::optional<nlohmann::json> parse_json_file(const fs::path& path);
// Pretty JSON (two spaces, members in byte order, no final line feed), written to a new file
// renamed over the old one; the old file's mode is kept and a symbolic link stays a link.
Status write_json_config(const fs::path& path, const nlohmann::json& value);
// Takes Nimbet's entries out of the file's `hooks`; nothing is written when the file is
// missing, its root is no object or it has no `hooks` object.
Status remove_managed_json_hooks(const fs::path& path);
// The same on a value in memory: managed entries leave every array member of `hooks` (those
// `keep` holds for stay), arrays left empty go, and `hooks` goes when it is left empty.
// Returns false, changing nothing, when the root is no object or has no `hooks` object.
using KeepEntry = std::function<bool(const std::string& event, const nlohmann::json& entry)>;
bool strip_managed_hooks(nlohmann::json& root, const KeepEntry& keep = {});

// The one test for what belongs to Nimbet: the text contains "nimbet-hook".
bool is_managed_hook_command(std::string_view text);
// False for an entry that carries a managed command: in an object of its non-empty `hooks`
// array, or (without a `hooks` array) in its own `command`.
bool is_unmanaged_hook_entry(const nlohmann::json& entry);

// ---- Command lines and programs -------------------------------------------------------------

// Windows' convention for one argument: wrapped in double quotes, a double quote and the
// backslashes before it escaped, trailing backslashes doubled.
std::string quote_command_line(std::string_view text);
// The first <folder>/<name> that is a regular file, folders of $PATH in order (split at ":",
// empty entries skipped), names in the given order.
std::optional<fs::path> find_on_path(const InstallerEnv& env, std::span<const std::string_view> names);
// <home>/hermes-agent/venv/bin/hermes, else "hermes" on PATH.
std::optional<fs::path> find_hermes_exe(const InstallerEnv& env, const fs::path& home);
// A Cline extension folder in the extensions of VS Code, Cursor or Windsurf.
bool cline_extension_installed(const InstallerEnv& env);

// ---- Tests and removals over JSON arrays (elements that are not text never match) ------------

bool has_managed_plugin_ref(const nlohmann::json& array);
void remove_managed_plugin_refs(nlohmann::json& array);
bool has_plugin_id(const nlohmann::json& array);  // the text "nimbet"
void remove_plugin_id(nlohmann::json& array);
// Elements that name the same path as `folder`, component by component: "/" and "\" both
// separate, repeated separators, a trailing one and "." do not count, names match exactly.
bool has_path_entry(const nlohmann::json& array, const fs::path& folder);
void remove_path_entries(nlohmann::json& array, const fs::path& folder);
bool same_path(std::string_view a, std::string_view b);

// ---- Cline and Pi (built with their installers) ---------------------------------------------

Status install_cline_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_cline_hooks(const InstallerEnv& env);
Status refresh_cline_hooks(const InstallerEnv& env, bool wsl);
// Every Cline hook script of Nimbet's is in `dir`, in the form `shell` runs (`.sh` for sh,
// `.ps1` for PowerShell), and carries its marker.
bool cline_hooks_installed(const fs::path& dir, platform::CommandShell shell);
bool is_managed_cline_script(const fs::path& path);

Status install_pi_extension(const InstallerEnv& env, const fs::path& dir);
Status uninstall_pi_extension(const InstallerEnv& env);
// Rewrites an extension already in `dir` with this build's files.
Status refresh_pi_extension(const InstallerEnv& env, const fs::path& dir);
bool is_managed_pi_marker(const fs::path& path);

}  // namespace nimbet::tools
