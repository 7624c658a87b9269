#include "tmux/wsl_commands.h"

#include <unistd.h>

#include <cstdlib>

#include "app/blocking_worker.h"
#include "tmux/project_launcher.h"
#include "tmux/wsl_integration.h"

namespace nimbet::tmux {

namespace {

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
  if (!terminal) terminal = std::make_shared<platform::LinuxTerminalLauncher>();
  std::optional<app::Reply> reply;
  const std::string tool = call.args.text("tool");
  auto st = co_await worker->run([&] {
    const LaunchDeps deps{.wsl = *wsl,
                          .picker = wsl->runner(),
                          .terminal = *terminal,
                          .env = [](const char* name) -> std::optional<std::string> {
                            const char* v = std::getenv(name);
                            if (!v) return std::nullopt;
                            return std::string(v);
                          },
                          .temp_dir = std::filesystem::temp_directory_path(),
                          .pid = static_cast<int64_t>(::getpid()),
                          .clock = call.app.clock()};
    auto r = launch_tool_for_project(deps, tool);
    if (!r) {
      reply = fail(r.error());
    } else {
      reply = project_launch_result_json(*r);
    }
  });
  if (!st) co_return fail("打开项目任务异常: " + st.error());
  if (!reply) co_return fail("打开项目任务异常: the task ended without an answer");
  co_return *reply;
}

}  // namespace nimbet::tmux
