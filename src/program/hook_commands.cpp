/*
 * Answers the hook commands by building a fresh InstallerEnv from the application handle for each
 * call and passing it to the tools functions. Install and uninstall share one body and differ only
 * in a flag.
 */
#include "program/hook_commands.h"

namespace nimbet::program {

namespace {

// The registered piece (the registry holds it for the handle's life), else the Linux one.
template <class Base, class Linux>
const Base& piece(const app::AppHandle& app) {
  // One object per Base and Linux pair, made on first use and kept until the process exits, so the
  // returned reference outlives this call.
  static const Linux linux_piece;
  if (auto registered = app.try_state<Base>()) return *registered;
  return linux_piece;
}

app::Reply install_or_uninstall(app::Invocation& call, bool install) {
  auto text = tools::hook_install_command(installer_env(call.app), call.args.text("tool"), install);
  // The installer's own error text becomes the failed reply, with nothing added.
  if (!text) return fail(text.error());
  return app::reply_json(nlohmann::json(*text));
}

}  // namespace

tools::InstallerEnv installer_env(const app::AppHandle& app) {
  return tools::InstallerEnv{piece<platform::KnownFolders, platform::LinuxKnownFolders>(app),
                             piece<platform::WslFacts, platform::LinuxWslFacts>(app),
                             piece<platform::HostFacts, platform::LinuxHostFacts>(app)};
}

app::Reply detect_tools(app::Invocation& call) {
  return app::reply_json(tools::hook_status_json(tools::hook_status_all(installer_env(call.app))));
}

app::Reply install_hook(app::Invocation& call) { return install_or_uninstall(call, true); }
app::Reply uninstall_hook(app::Invocation& call) { return install_or_uninstall(call, false); }

}  // namespace nimbet::program
