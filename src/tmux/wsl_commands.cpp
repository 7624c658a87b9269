/*
 * Adapts incoming commands to calls on WslIntegration and on the project launcher, and turns their
 * results or errors into replies. The install and tmux commands run to their end on the calling
 * thread, which therefore waits while programs run and files are written. Launching a tool is a
 * coroutine instead: it collects what it needs from the application state first and suspends only
 * inside launch_tool_for_project.
 */
#include "tmux/wsl_commands.h"

#include <unistd.h>

#include "app/blocking_worker.h"
#include "tmux/folder_picker.h"
#include "tmux/project_launcher.h"
#include "tmux/wsl_integration.h"

namespace nimbet::tmux {

namespace {

// When no WslIntegration is registered, `body` never runs and the reply is an error built from the
// type name and the command.
template <class F>
app::Reply with_wsl(app::Invocation& call, F body) {
  auto wsl = call.app.try_state<WslIntegration>();
  if (!wsl) return fail(app::state_not_managed("WslIntegration", call.cmd));
  return body(*wsl);
}

app::Reply text_reply(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  return app::reply_json(nlohmann::json(*r));
}

}  // namespace

app::Reply cli_install_status_command(app::Invocation& call) {
  return with_wsl(call, [](WslIntegration& w) { return app::reply_json(cli_install_status_json(w.cli_install_status())); });
}

app::Reply install_cli_to_path_command(app::Invocation& call) {
  return with_wsl(call, [](WslIntegration& w) { return text_reply(w.install_cli_to_path()); });
}

app::Reply uninstall_cli_from_path_command(app::Invocation& call) {
  return with_wsl(call, [](WslIntegration& w) { return text_reply(w.uninstall_cli_from_path()); });
}

app::Reply apply_tmux_config_command(app::Invocation& call) {
  return with_wsl(call, [](WslIntegration& w) { return text_reply(w.apply_tmux_config()); });
}

boost::asio::awaitable<app::Reply> launch_tool_for_project_command(app::Invocation& call) {
  auto wsl = call.app.try_state<WslIntegration>();
  if (!wsl) co_return fail(app::state_not_managed("WslIntegration", call.cmd));
  auto worker = call.app.try_state<app::BlockingWorker>();
  if (!worker) co_return fail(app::state_not_managed("BlockingWorker", call.cmd));
  auto terminal = call.app.try_state<platform::TerminalLauncher>();
  // Only the terminal launcher has a fallback: a registered one takes precedence, while a missing
  // WslIntegration or worker ends the command above.
  if (!terminal) terminal = std::make_shared<platform::LinuxTerminalLauncher>();
  auto picker = call.app.try_state<FolderPicker>();  // none under --headless
  // `deps` borrows from the handles above, the picker even as a raw pointer. They are locals of
  // the coroutine, so they stay alive while it is suspended in the co_await below.
  const LaunchDeps deps{.wsl = *wsl,
                        .picker = picker.get(),
                        .terminal = *terminal,
                        .worker = *worker,
                        .temp_dir = std::filesystem::temp_directory_path(),
                        .pid = static_cast<int64_t>(::getpid()),
                        .clock = call.app.clock()};
  std::string tool = call.args.text("tool");
  auto r = co_await launch_tool_for_project(deps, std::move(tool));
  if (!r) co_return fail(r.error());
  co_return project_launch_result_json(*r);
}

}  // namespace nimbet::tmux
