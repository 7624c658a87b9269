// Pi Agent: the Nimbet extension (index.ts, carried inside the program) in its own folder
// of Pi's extensions, with a marker file saying the folder is Nimbet's. A folder of that name
// without the marker is the user's and is never written to or removed.
#include "core/files.h"
#include "core/utf8.h"
#include "tools/hook_installer.h"
#include "tools/plugin_files.h"

namespace nimbet::tools {

namespace {

constexpr std::string_view kMarkerName = ".nimbet-managed.json";
constexpr std::string_view kMarker = "{\n  \"app\": \"nimbet\",\n  \"integration\": \"pi\",\n  \"managed\": true,\n  \"version\": 1\n}";

}  // namespace

bool is_managed_pi_marker(const fs::path& path) {
  auto root = parse_json_file(path);
  if (!root || !root->is_object()) return false;
  auto app = root->find("app");
  auto integration = root->find("integration");
  auto managed = root->find("managed");
  if (app == root->end() || *app != "nimbet" || integration == root->end() || *integration != "pi") return false;
  return managed != root->end() && managed->is_boolean() && managed->get<bool>();
}

Status install_pi_extension(const InstallerEnv&, const fs::path& dir) {
  if (plugin_path_exists(dir) && !is_managed_pi_marker(dir / std::string(kMarkerName))) {
    return fail(utf8::lossy(dir.string()) + " exists but is not managed by Nimbet");
  }
  if (auto st = write_plugin_file(dir, "index.ts", shipped_plugin("pi/index.ts")); !st) return st;
  return write_plugin_file(dir, kMarkerName, kMarker);
}

Status uninstall_pi_extension(const InstallerEnv& env) {
  const fs::path dir = pi_extension_dir(env);
  if (!plugin_path_exists(dir)) return {};
  if (!is_managed_pi_marker(dir / std::string(kMarkerName))) {
    return fail(utf8::lossy(dir.string()) + " is not managed by Nimbet; refusing to remove it");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status refresh_pi_extension(const InstallerEnv& env, const fs::path& dir) { return install_pi_extension(env, dir); }

}  // namespace nimbet::tools
