/*
 * Puts the OpenClaw and Hermes plugin files in place and makes each tool aware of them, or undoes
 * both. For OpenClaw the files go out first, then openclaw.json is read, changed in memory and
 * written once, so a refused shape in register_openclaw_plugin leaves that file as it was. Hermes
 * gets no configuration edit here: its own command line is run after the files are written, and
 * before the folder goes on removal. No state is kept between calls; paths are worked out afresh
 * from the InstallerEnv.
 */
#include "tools/hook_installer_openclaw.h"

#include <chrono>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/process_runner.h"
#include "tools/plugin_files.h"

namespace nimbet::tools {

using Json = nlohmann::json;

namespace {

// Each name serves twice in write_files: behind the family ("openclaw/index.js") to look up the
// shipped text, and alone as the file name in the target folder.
constexpr std::string_view kOpenclawFiles[] = {"index.js", "openclaw.plugin.json", "package.json"};
constexpr std::string_view kHermesFiles[] = {"plugin.yaml", "__init__.py"};
// `hermes plugins enable` is quick; the limit only keeps a hung program from holding the
// install for ever.
constexpr std::chrono::seconds kHermesLimit{60};

std::string member_error(std::string_view member, std::string_view kind) {
  return "openclaw.json `" + std::string(member) + "` must be " + std::string(kind);
}

// The member `key` of `parent` as an object, created when missing.
Result<Json*> object_member(Json& parent, const char* key, std::string_view shown_as) {
  // operator[] inserts a null when the key is missing, so a missing member and an explicit null
  // both become {} below. `parent` must already be an object, since nlohmann throws on a string
  // key into an array or a scalar.
  Json& m = parent[key];
  if (m.is_null()) m = Json::object();
  if (!m.is_object()) return fail(member_error(shown_as, "an object"));
  // Points into `parent`, so it lives only as long as that tree. Adding sibling members later does
  // not move it, which lets the caller hold several of these at once.
  return &m;
}

// Edits `root` step by step, so after an error it may be half changed and must be dropped;
// install_openclaw_plugin does so by returning before its write.
Status register_openclaw_plugin(Json& root, const fs::path& dir) {
  if (!root.is_object()) return fail("Invalid openclaw.json");
  if (root.contains("$include") || root.contains("include")) {
    return fail("openclaw.json uses include directives; please run `openclaw plugins install --link <dir>` manually");
  }
  auto plugins = object_member(root, "plugins", "plugins");
  if (!plugins) return fail(plugins.error());
  auto load = object_member(**plugins, "load", "plugins.load");
  if (!load) return fail(load.error());
  Json& paths = (**load)["paths"];
  if (paths.is_null()) paths = Json::array();
  if (!paths.is_array()) return fail(member_error("plugins.load.paths", "an array"));
  // Added only when has_path_entry finds none, so repeated installs do not pile up entries.
  if (!has_path_entry(paths, dir)) paths.push_back(dir.string());
  // find, unlike operator[], does not create the member: a configuration without `deny` or `allow`
  // stays without them.
  if (auto deny = (*plugins)->find("deny"); deny != (*plugins)->end()) {
    if (!deny->is_array()) return fail(member_error("plugins.deny", "an array"));
    remove_plugin_id(*deny);
  }
  if (auto allow = (*plugins)->find("allow"); allow != (*plugins)->end()) {
    if (!allow->is_array()) return fail(member_error("plugins.allow", "an array"));
    if (!has_plugin_id(*allow)) allow->push_back("nimbet");
  }
  auto entries = object_member(**plugins, "entries", "plugins.entries");
  if (!entries) return fail(entries.error());
  // Other settings under the entry are kept; only `enabled` and `hooks.allowConversationAccess`
  // are overwritten.
  auto entry = object_member(**entries, "nimbet", "plugins.entries.nimbet");
  if (!entry) return fail(entry.error());
  (**entry)["enabled"] = true;
  auto hooks = object_member(**entry, "hooks", "plugins.entries.nimbet.hooks");
  if (!hooks) return fail(hooks.error());
  (**hooks)["allowConversationAccess"] = true;
  return {};
}

// More lenient than registering: a member of an unexpected type is passed over instead of
// reported, and nothing is created. Containers that end up empty stay in the file.
void unregister_openclaw_plugin(Json& root, const fs::path& dir) {
  auto plugins = root.find("plugins");
  if (plugins == root.end() || !plugins->is_object()) return;
  if (auto load = plugins->find("load"); load != plugins->end() && load->is_object()) {
    if (auto paths = load->find("paths"); paths != load->end() && paths->is_array()) remove_path_entries(*paths, dir);
  }
  for (const char* list : {"deny", "allow"}) {
    if (auto ids = plugins->find(list); ids != plugins->end() && ids->is_array()) remove_plugin_id(*ids);
  }
  if (auto entries = plugins->find("entries"); entries != plugins->end() && entries->is_object()) {
    entries->erase("nimbet");
  }
}

// Stops at the first file that fails; the ones written before it stay in the folder.
Status write_files(const fs::path& dir, std::string_view family, std::span<const std::string_view> names) {
  for (auto name : names) {
    const std::string shipped = std::string(family) + "/" + std::string(name);
    if (auto st = write_plugin_file(dir, name, shipped_plugin(shipped)); !st) return st;
  }
  return {};
}

// Switches the plugin on or off through Hermes' own command line when Hermes is there; what
// Hermes answers does not matter to the install.
void run_hermes_plugins(const InstallerEnv& env, const fs::path& home, std::string_view verb) {
  const auto exe = find_hermes_exe(env, home);
  if (!exe) return;
  // HERMES_HOME points the program at the same home whose plugins folder was written, whatever its
  // own default would be.
  platform::LinuxProcessRunner runner(platform::LinuxProcessRunner::Options{.env = {{"HERMES_HOME", home.string()}}});
  platform::ProcessRequest request{
      .program = exe->string(), .args = {"plugins", std::string(verb), "nimbet"}, .limit = kHermesLimit};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, runner.run(std::move(request)), [&](std::exception_ptr, platform::ProcessOutcome outcome) {
    log::get("hook_installer")->info("[hook_installer] hermes plugins {} nimbet: {}", verb,
                                     outcome.kind == platform::ProcessOutcome::Kind::Exited
                                         ? "exit " + std::to_string(outcome.exit_code)
                                         : outcome.kind == platform::ProcessOutcome::Kind::TimedOut ? "timed out"
                                                                                                   : outcome.error);
  });
  // Blocks until the coroutine has finished. The context is local and has no other work, and the
  // handler's reference to `verb` stays valid because this frame is still alive.
  io.run();
}

fs::path hermes_plugin_dir(const InstallerEnv& env) { return hermes_home(env) / "plugins" / "nimbet"; }

}  // namespace

Status write_openclaw_plugin_files(const InstallerEnv&, const fs::path& dir) {
  return write_files(dir, "openclaw", kOpenclawFiles);
}

Status write_hermes_plugin_files(const InstallerEnv&, const fs::path& dir) {
  return write_files(dir, "hermes", kHermesFiles);
}

Status install_openclaw_plugin(const InstallerEnv& env) {
  const fs::path dir = openclaw_plugin_dir(env);
  // Files before configuration: openclaw.json is never changed to name a package that could not be
  // written.
  if (auto st = write_openclaw_plugin_files(env, dir); !st) return st;
  const fs::path config = openclaw_config_path(env);
  auto root = read_json_config(config);
  if (!root) return fail(root.error());
  if (auto st = register_openclaw_plugin(*root, dir); !st) return st;
  return write_json_config(config, *root);
}

Status uninstall_openclaw_plugin(const InstallerEnv& env) {
  const fs::path dir = openclaw_plugin_dir(env);
  std::error_code ec;
  fs::remove_all(dir, ec);  // a package left behind is harmless once it is unregistered
  const fs::path config = openclaw_config_path(env);
  // With no configuration there is nothing to unregister, and this return keeps an uninstall from
  // creating the file.
  if (!plugin_path_exists(config)) return {};
  auto root = read_json_config(config);
  if (!root) return fail(root.error());
  if (!root->is_object()) return {};
  unregister_openclaw_plugin(*root, dir);
  return write_json_config(config, *root);
}

Status install_hermes_plugin(const InstallerEnv& env) {
  if (auto st = write_hermes_plugin_files(env, hermes_plugin_dir(env)); !st) return st;
  run_hermes_plugins(env, hermes_home(env), "enable");
  return {};
}

Status uninstall_hermes_plugin(const InstallerEnv& env) {
  // Disabled first, while the plugin's folder is still there for Hermes to find.
  run_hermes_plugins(env, hermes_home(env), "disable");
  const fs::path dir = hermes_plugin_dir(env);
  std::error_code ec;
  // A folder that does not exist is no error for remove_all, so a second uninstall succeeds too.
  // Unlike the OpenClaw package, a folder that cannot be removed is reported.
  fs::remove_all(dir, ec);
  if (ec) return fail("failed to remove " + utf8::lossy(dir.string()) + ": " + ec.message());
  return {};
}

}  // namespace nimbet::tools
