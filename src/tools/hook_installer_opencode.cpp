#include "tools/hook_installer_opencode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/utf8.h"
#include "tools/plugin_files.h"

namespace nimbet::tools {

using Json = nlohmann::json;

namespace {

// What differs between the two tools. `id` is both the name callers pass in and the folder name
// under the configuration home.
struct Host {
  std::string_view id;
  std::string_view display;       // in the log lines
  std::string_view schema_url;
  std::string_view invalid_root;  // the root of opencode.json is no object
  std::string_view plugin_not_array;
  bool ask_rules;                 // OpenCode's installer also writes the four "ask" rules
};

constexpr Host kOpencode{"opencode", "OpenCode", kOpencodeSchemaUrl, "Invalid opencode.json",
                         "opencode.json `plugin` must be an array", true};
constexpr Host kKilo{"kilo", "Kilo Code", kKiloSchemaUrl, "Invalid Kilo opencode.json",
                     "Kilo opencode.json `plugin` must be an array", false};

// The permission keys that govern the tools the plugin asks about (edit, write and
// apply_patch fall under `edit`).
constexpr std::string_view kAskRules[] = {"edit", "bash", "webfetch", "task"};

// The result points at one of the constants above, so nobody owns it; an unknown name gives
// nullptr, which the caller must check.
const Host* host_of(std::string_view tool) {
  if (tool == kOpencode.id) return &kOpencode;
  if (tool == kKilo.id) return &kKilo;
  return nullptr;
}

// For log lines and error texts only, since a path's bytes need not be valid UTF-8; file calls use
// the path itself.
std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

// Every entry of ours gives way to `url`, which takes the place of the first of them (or goes
// to the end): an entry left from another place or an older file name would keep the tool
// from loading the current file while it looks installed.
void put_plugin_ref(Json& plugins, const std::string& url) {
  // With A and B the user's entries and X and Y ours, [A, X, B, Y] becomes [A, url, B]: the user's
  // order is kept and duplicates of ours collapse into one.
  Json kept = Json::array();
  bool placed = false;
  for (auto& e : plugins) {
    // The type test must come first, because get_ref throws on an entry that is not a string. Such
    // entries are kept as they are.
    if (e.is_string() && is_managed_hook_command(e.get_ref<const std::string&>())) {
      if (!placed) kept.push_back(url);
      placed = true;
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (!placed) kept.push_back(url);
  plugins = std::move(kept);
}

void ensure_ask_rules(Json& root) {
  Json& permission = root["permission"];
  if (permission.is_null()) permission = Json::object();
  if (!permission.is_object()) return;  // the user's own form: left alone
  for (auto key : kAskRules) {
    auto it = permission.find(key);
    // Any object, "deny" and "ask" stay; a missing rule, "allow" or anything else becomes "ask".
    // So {"edit":"deny","bash":"allow"} keeps `edit`, changes `bash`, and gains `webfetch` and
    // `task`. This is stricter than ensure_permission_ask_rule, which leaves an existing "allow"
    // alone.
    const bool keep = it != permission.end() && (it->is_object() || *it == "deny" || *it == "ask");
    if (!keep) permission[std::string(key)] = "ask";
  }
}

Status install_plugin(const InstallerEnv& env, const Host& host) {
  const fs::path config_dir = opencode_config_dir(env, host.id);
  const fs::path dir = config_dir / "plugins";
  auto logger = log::get("hook_installer");
  logger->info("[hook_installer] installing {} plugin dir={}", host.display, shown(dir));
  // The current file is written before the older one is removed, so a failed write leaves the
  // older plugin in place.
  if (auto st = write_plugin_file(dir, kOpencodePluginFile, opencode_plugin_script()); !st) return st;
  // Both files would load, and every event would be reported twice.
  if (auto st = remove_plugin_file(dir / kOpencodeLegacyPluginFile); !st) return st;

  const fs::path config = config_dir / "opencode.json";
  const fs::path plugin = dir / kOpencodePluginFile;
  const std::string url = "file://" + plugin.string();
  logger->info("[hook_installer] registering {} plugin config={} url={}", host.display, shown(config),
               utf8::lossy(url));
  // From here on a failure leaves the module on disk but unregistered; running the install again
  // picks up from that state.
  auto read = read_json_config(config);
  if (!read) return fail(read.error());
  Json root = std::move(*read);
  if (!root.is_object()) return fail(std::string(host.invalid_root));
  if (!root.contains("$schema")) root["$schema"] = host.schema_url;
  Json& plugins = root["plugin"];
  if (plugins.is_null()) plugins = Json::array();
  if (!plugins.is_array()) return fail(std::string(host.plugin_not_array));
  put_plugin_ref(plugins, url);
  if (host.ask_rules) ensure_ask_rules(root);
  return write_json_config(config, root);
}

// Takes away the module files and the references to them. The `$schema` member and the "ask" rules
// an install may have added stay in the configuration.
Status uninstall_plugin(const InstallerEnv& env, const Host& host) {
  const fs::path config_dir = opencode_config_dir(env, host.id);
  const fs::path dir = config_dir / "plugins";
  log::get("hook_installer")->info("[hook_installer] uninstalling {} plugin dir={}", host.display, shown(dir));
  for (auto name : {kOpencodePluginFile, kOpencodeLegacyPluginFile}) {
    if (auto st = remove_plugin_file(dir / name); !st) return st;
  }
  const fs::path config = config_dir / "opencode.json";
  // Nothing to unregister without a configuration file, and none is created.
  if (!plugin_path_exists(config)) return {};
  auto root = read_json_config(config);
  if (!root) return fail(root.error());
  if (root->is_object()) {
    if (auto plugins = root->find("plugin"); plugins != root->end() && plugins->is_array()) {
      remove_managed_plugin_refs(*plugins);
    }
  }
  return write_json_config(config, *root);
}

// The whole file; only a file that is not there reads as {}.
Result<std::string> read_config_text(const fs::path& path) {
  // stat comes first so that only ENOENT counts as an empty configuration. If a permission error
  // also read as {}, the caller would go on to replace the user's settings with a file holding one
  // rule.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("{}");
    return fail("failed to read " + shown(path) + ": " + std::strerror(errno));
  }
  auto text = files::read_file_reason(path);
  if (!text) return fail("failed to read " + shown(path) + ": " + text.error());
  return std::move(*text);
}

}  // namespace

fs::path opencode_config_dir(const InstallerEnv& env, std::string_view tool, const fs::path& home) {
  if (env.env) {
    // A relative value is ignored: "conf" falls through to <home>/.config/<tool>, while "/x" gives
    // /x/<tool>.
    if (auto xdg = env.env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
      return fs::path(*xdg) / tool;
    }
  }
  return home / ".config" / tool;
}

fs::path opencode_config_dir(const InstallerEnv& env, std::string_view tool) {
  return opencode_config_dir(env, tool, user_home(env));
}

std::string_view opencode_plugin_script() { return shipped_plugin("opencode/nimbet-hook.mjs"); }

Status install_opencode_plugin(const InstallerEnv& env) { return install_plugin(env, kOpencode); }
Status uninstall_opencode_plugin(const InstallerEnv& env) { return uninstall_plugin(env, kOpencode); }
Status install_kilo_plugin(const InstallerEnv& env) { return install_plugin(env, kKilo); }
Status uninstall_kilo_plugin(const InstallerEnv& env) { return uninstall_plugin(env, kKilo); }

Status refresh_opencode_plugin(const InstallerEnv&, const fs::path& plugins_dir) {
  const fs::path legacy = plugins_dir / kOpencodeLegacyPluginFile;
  // Either file name is enough, so a folder holding only the older file is moved to the current
  // name; a folder with neither is left alone.
  if (!plugin_path_exists(plugins_dir / kOpencodePluginFile) && !plugin_path_exists(legacy)) return {};
  if (auto st = write_plugin_file(plugins_dir, kOpencodePluginFile, opencode_plugin_script()); !st) return st;
  (void)remove_plugin_file(legacy);
  return {};
}

Result<std::string> ensure_permission_ask_rule(const fs::path& config, std::string_view key,
                                               std::string_view schema_url, std::string_view invalid_root) {
  auto text = read_config_text(config);
  if (!text) return fail(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail("opencode.json parse: " + parsed.error());
  Json root = std::move(*parsed);
  if (!root.is_object()) return fail(std::string(invalid_root));
  if (!root.contains("$schema")) root["$schema"] = schema_url;
  // This may add an empty `permission` in memory, but the tree is dropped on each return that does
  // not write.
  Json& permission = root["permission"];
  if (permission.is_null()) permission = Json::object();
  if (!permission.is_object()) return std::string("already");

  auto rule = permission.find(key);
  if (rule == permission.end()) {
    permission[std::string(key)] = "ask";
    // A bare file name has no parent path, and then there is no folder to create.
    if (config.has_parent_path()) {
      if (auto st = files::ensure_dir(config.parent_path()); !st) return fail(st.error());
    }
    auto st = files::write_atomic(config, json::pretty(root) + "\n", files::AtomicWrite{.follow_links = true});
    if (!st) return fail(st.error());
    return std::string("wrote");
  }
  if (rule->is_string()) return std::string(*rule == "ask" ? "already" : "skipped");
  // For a rule made of patterns only the catch-all decides: {"*":"ask","ls":"allow"} is "already",
  // while {"ls":"ask"} is "skipped" because other commands are not covered.
  if (rule->is_object()) {
    auto any = rule->find("*");
    return std::string(any != rule->end() && *any == "ask" ? "already" : "skipped");
  }
  // Also reached by an explicit null: the key is present, so it is not filled in.
  return std::string("skipped");
}

Result<std::string> ensure_passthrough_rule(const InstallerEnv& env, std::string_view tool, std::string_view key) {
  const Host* host = host_of(tool);
  if (!host) return fail("Unknown tool: " + std::string(tool));
  fs::path home = ".";
  // The home is resolved here and not through user_home, so a missing or empty profile gives
  // "./.config/<tool>" unless XDG_CONFIG_HOME applies.
  if (auto profile = env.folders.profile(); profile && !profile->empty()) home = *profile;
  return ensure_permission_ask_rule(opencode_config_dir(env, host->id, home) / "opencode.json", key,
                                    host->schema_url, host->invalid_root);
}

}  // namespace nimbet::tools
