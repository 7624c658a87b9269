/*
 * Carries one run from the command line to an exit code: it checks for tmux and the tool, names
 * and registers the session, saves the environment to a file, then blocks while tmux holds the
 * terminal. The tmux command starts this same program again with the exec flag, and that second
 * run is handed the env file, the tool's path and its arguments. Problems found before tmux starts
 * end the run with 1, 2 or 127; once tmux has run, its own exit code is passed on.
 */
#include "launch.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/text.h"
#include "desktop_client.h"
#include "launcher_info.h"
#include "process.h"
#include "session_env.h"
#include "tool_path.h"

namespace nimbet::launcher {

namespace {

void line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}

}  // namespace

std::string new_session_name() {
  uint32_t bits = 0;
  auto* p = reinterpret_cast<unsigned char*>(&bits);
  std::size_t got = 0;
  while (got < sizeof bits) {
    ssize_t n = ::getrandom(p + got, sizeof bits - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel randomness: mix what differs between runs rather than fail the launch.
      bits ^= static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(std::time(nullptr)) ^
              static_cast<uint32_t>(std::clock());
      break;
    }
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest at p + got.
    got += static_cast<std::size_t>(n);
  }
  // Eight digits and the terminator fill buf exactly. Zero padding keeps the length fixed: 0x2a
  // gives "0000002a".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", bits);
  return buf;
}

std::string current_dir_text() {
  std::string buf(4096, '\0');
  // ERANGE means the buffer is too short. It doubles from 4096 bytes, and the last attempt is made
  // at 2 MiB before "." is returned.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
    buf.resize(buf.size() * 2);
  }
  // Cuts the text at the terminator, so the unused zero bytes do not become part of the path.
  buf.resize(std::strlen(buf.c_str()));
  return text::lossy(buf);
}

std::vector<std::string> tmux_new_session_argv(std::string_view session_name,
                                               const std::vector<std::string>& session_vars,
                                               std::string_view cwd, std::string_view self_exe,
                                               std::string_view env_file, std::string_view command,
                                               const std::vector<std::string>& tool_args) {
  // With -A, tmux attaches to a session that already has this name instead of failing.
  std::vector<std::string> argv = {"tmux", "new-session", "-A", "-s", std::string(session_name)};
  for (const auto& var : session_vars) {
    argv.push_back("-e");
    argv.push_back(var);
  }
  argv.push_back("-c");
  argv.push_back(std::string(cwd));
  argv.push_back(std::string(self_exe));
  argv.push_back(std::string(kExecEnvFlag));
  argv.push_back(std::string(env_file));
  // tmux runs a command given as several words directly rather than through a shell, so spaces and
  // quotes inside the tool's arguments need no escaping here.
  argv.push_back("--");
  argv.push_back(std::string(command));
  argv.insert(argv.end(), tool_args.begin(), tool_args.end());
  return argv;
}

void report_detach(std::string_view session_name, std::string_view tool, const Env& env, std::FILE* out) {
  // The "=" makes tmux match the whole name; without it, a session whose name merely begins with
  // this one could answer. Exit code 0 means the session outlived the client, so the user
  // detached.
  auto alive = run_captured({"tmux", "has-session", "-t", "=" + std::string(session_name)}, env);
  if (alive && alive->exit_code == 0) {
    line(out, "");
    line(out, "[nimbet] 已分离，会话仍在后台运行（手机仍可远程控制）。");
    line(out, "    tmux attach -t " + std::string(session_name) + "   # 重新连接");
    return;
  }
  // Reached when the session has ended or the check could not be run.
  auto id = lookup_agent_session(session_name, env);
  if (!id) return;
  line(out, "");
  line(out, "[nimbet] 会话 id：" + *id);
  // A substring test, so a tool given as a path, such as /usr/bin/claude, also gets the resume
  // lines.
  if (tool.find("claude") != std::string_view::npos) {
    line(out, "[nimbet] 恢复此会话：");
    line(out, "    claude --resume " + *id);
    line(out, "    nimbet run claude --resume " + *id + "   # 恢复并保留远程控制");
  }
}

int launch_in_tmux(LaunchContext& ctx) {
  // 1. Arguments.
  std::size_t first = (!ctx.args.empty() && ctx.args[0] == "run") ? 1 : 0;
  // A lone "run" gives first = 1 with one argument, so it gets the usage text just as an empty
  // command line does.
  if (ctx.args.size() <= first) {
    line(ctx.err, "用法: nimbet run <tool> [args...]");
    line(ctx.err, "示例: nimbet run claude");
    return 2;
  }
  const std::string tool = ctx.args[first];
  const std::vector<std::string> tool_args(ctx.args.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                           ctx.args.end());

  // 2. tmux, before the tool is looked at.
  if (!tmux_available(ctx.tmux_candidates, ctx.env)) {
    line(ctx.err, "[nimbet] 未找到 tmux。请先安装：");
    line(ctx.err, "    sudo apt install tmux");
    return 1;
  }

  // 3. The tool.
  const bool wsl = is_wsl(ctx.env);
  auto command = resolve_tool_path(tool, ctx.env, wsl);
  if (!command) {
    line(ctx.err, "[nimbet] 无法运行 “" + tool + "”：未在 PATH 中找到该命令。");
    line(ctx.err, "    请确认工具名拼写正确且已安装（可用 `which " + tool + "` 检查）。");
    // Shells use the same code for a command that is not found.
    return 127;
  }

  // 4-6. Name, folder, registration (before tmux starts, so the first hook event finds it).
  const std::string session_name = "nt-" + new_session_name();
  const std::string cwd = current_dir_text();
  auto info = collect_launcher_info(static_cast<uint32_t>(::getpid()), ctx.env, ps_query(ctx.env));
  // Gives no result to test: a failed registration does not stop the launch.
  register_session(session_name, tool, cwd, info, ctx.env, ctx.err);

  // 7. The session's environment.
  auto session_vars = prepare_session_env(ctx.env, session_name, tool, wsl);

  // 8. tmux, on the launcher's own terminal.
  auto env_file = write_env_file(ctx.env);
  if (!env_file) {
    line(ctx.err, "[nimbet] 启动 tmux 失败: " + env_file.error());
    return 1;
  }
  auto argv = tmux_new_session_argv(session_name, session_vars, cwd, ctx.self_exe, *env_file, *command,
                                    tool_args);
  // Text still buffered must reach the terminal before tmux takes the screen over.
  std::fflush(ctx.out);
  std::fflush(ctx.err);
  auto code = run_attached(argv, ctx.env);
  // Left behind when the exec step never ran (tmux failed, or attached to an existing session).
  remove_env_file(*env_file);
  if (!code) {
    line(ctx.err, "[nimbet] 启动 tmux 失败: " + code.error());
    return 1;
  }

  // 9. After tmux returned.
  report_detach(session_name, tool, ctx.env, ctx.out);
  std::fflush(ctx.out);
  return *code;
}

}  // namespace nimbet::launcher
