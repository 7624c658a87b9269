/*
 * Takes a tool name, lets the user pick a folder, and ends with a terminal running a generated
 * bash script there. launch_tool_for_project drives it: look the tool up, check home, tmux and the
 * launcher on the worker, await the picker, translate the folder with wsl_folder_path, then go
 * back to the worker to write the script and start the terminal. A stage that fails ends the
 * launch with an error text, so later stages rely on what earlier ones produced. The folder, the
 * launcher and the tool's words enter the script single-quoted.
 */
#include "tmux/project_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "tools/hook_installer.h"
#include "tools/tool_config.h"

namespace nimbet::tmux {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("project_launcher"); }

// Rows are id, program, arguments and shown name. The id is what tool_command compares with the
// canonical id, and the program may differ from it: "cursor" runs cursor-agent with the word
// agent. A tool without a row here cannot be launched. The table is built once, on first use.
const std::vector<ToolCommand>& tool_table() {
  static const std::vector<ToolCommand> table{
      {"claude", "claude", {}, "Claude Code"},
      {"codex", "codex", {}, "Codex"},
      {"cursor", "cursor-agent", {"agent"}, "Cursor Agent"},
      {"gemini", "gemini", {}, "Gemini"},
      {"codebuddy", "codebuddy", {}, "CodeBuddy"},
      {"workbuddy", "workbuddy", {}, "WorkBuddy"},
      {"qoder", "qodercli", {}, "Qoder"},
      {"reasonix", "reasonix", {}, "Reasonix"},
      {"cline", "cline", {}, "Cline"},
      {"copilot", "copilot", {}, "Copilot"},
      {"kiro", "kiro-cli", {"--agent", "nimbet"}, "Kiro"},
      {"kimi", "kimi-cli", {"--yolo"}, "Kimi"},
      {"opencode", "opencode", {}, "OpenCode"},
      {"kilo", "kilo", {}, "Kilo Code"},
      {"pi", "pi", {}, "Pi Agent"},
      {"openclaw", "openclaw", {}, "OpenClaw"},
      {"hermes", "hermes", {}, "Hermes"},
  };
  return table;
}

// Takes the number as an argument so that a caller can save errno before a cleanup call such as
// close changes it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Serves both the script and the command reported to the caller, so the two show the same words.
// For kiro it gives 'kiro-cli' '--agent' 'nimbet'.
std::string joined_words(const ToolCommand& tool) {
  std::string out;
  for (const auto& w : quote_command_words(tool)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A \\wsl.localhost\<distro>\rest or \\wsl$\<distro>\rest path of the default distribution.
std::optional<std::string> wsl_share_path(std::string path, const std::optional<std::string>& distro) {
  if (!distro) return std::nullopt;
  // The path is our own copy. With one kind of slash, //wsl$/Ubuntu/home matches the same prefixes
  // as the backslash form.
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  std::string_view rest(path);
  if (rest.starts_with("\\\\wsl.localhost\\")) {
    rest.remove_prefix(16);
  } else if (rest.starts_with("\\\\wsl$\\")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('\\');
  // Case is ignored for ASCII letters. Another distribution has its own root, so its paths would
  // name the wrong files here and are refused. Without a further backslash, slash is npos and the
  // whole remainder is the name.
  if (text::ascii_lower(rest.substr(0, slash)) != text::ascii_lower(*distro)) return std::nullopt;
  std::string out = "/";
  // For \\wsl$\Ubuntu\home\me the remainder is Ubuntu\home\me, slash is 6 and the result is
  // /home/me. The bare share \\wsl$\Ubuntu gives "/".
  if (slash != std::string_view::npos) {
    for (char c : rest.substr(slash + 1)) out += c == '\\' ? '/' : c;
  }
  return out;
}

// Why there is no picker: the desktop program runs without windows.
constexpr const char* kNoDesktop =
    "无法打开文件夹选择器: a folder picker needs the desktop; nimbet runs with --headless";

}  // namespace

std::optional<ToolCommand> tool_command(std::string_view name) {
  const auto id = tools::canonical_tool_id(name);
  for (const auto& t : tool_table()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::string shell_single_quote(std::string_view text) { return tools::sh_quote(text); }

// The program comes first, then its arguments in order. Quoting word by word keeps an argument
// with spaces a single word for the shell.
std::vector<std::string> quote_command_words(const ToolCommand& tool) {
  std::vector<std::string> out{shell_single_quote(tool.program)};
  for (const auto& a : tool.args) out.push_back(shell_single_quote(a));
  return out;
}

std::string wsl_launch_script(std::string_view folder, const ToolCommand& tool, const fs::path& launcher) {
  // The launcher the desktop found beside itself, by its absolute path: a `nimbet` on PATH or
  // in ~/.local/bin may be the desktop program or another version.
  const std::string run = shell_single_quote(launcher.string());
  // A failed cd ends the script, so the tool never starts in the wrong folder. The launcher runs
  // without exec because the script must go on after it: the status is saved at once, since the
  // next echo would overwrite $?. Both the missing-launcher branch and the normal end exec a
  // shell, which keeps the terminal open with the message still readable.
  const std::string lines[] = {
      "#!/usr/bin/env bash",
      "cd " + shell_single_quote(folder) + " || exit",
      "if [ ! -x " + run + " ]; then",
      "  echo " + shell_single_quote("nimbet-run not found at " + launcher.string() + ". Reinstall Nimbet.") + " >&2",
      "  exec \"${SHELL:-/bin/bash}\"",
      "fi",
      run + " run " + joined_words(tool),
      "status=$?",
      "echo",
      "echo \"nimbet exited with status $status\"",
      "exec \"${SHELL:-/bin/bash}\"",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The forms are tried in order and the first match wins. Without a known distribution the share
// form cannot match, so only "/" paths and drive paths get through.
Result<std::string> wsl_folder_path(std::string_view picked, const std::optional<std::string>& distro) {
  if (picked.starts_with("/")) return std::string(picked);
  if (auto p = platform::windows_to_wsl_path(picked)) return *p;
  if (auto p = wsl_share_path(std::string(picked), distro)) return *p;
  return fail("该路径无法在终端中打开");
}

Result<fs::path> write_wsl_launch_script(const std::string& script, const fs::path& temp_dir, int64_t pid,
                                         int64_t ms) {
  // A folder of our own: nobody else can plant or swap the script before the terminal runs it.
  std::string dir = (temp_dir / "nimbet-launch-XXXXXX").string();
  // mkdtemp replaces the X characters inside dir itself, so the string must be writable, and the
  // real folder name is known only after this call.
  if (!::mkdtemp(dir.data())) return fail("无法写入启动脚本: " + errno_text(errno));
  const fs::path path = fs::path(dir) / ("nimbet-launch-" + std::to_string(pid) + "-" + std::to_string(ms) + ".sh");
  logger()->info("[NT_TRACE][project_launcher:write_wsl_launch_script] path={}", path.string());
  // The owner's execute bit is needed because the terminal runs the script by its path. With
  // O_EXCL an existing name is an error and is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("无法写入启动脚本: " + errno_text(errno));
  ::fchmod(fd, 0700);  // whatever the umask
  size_t done = 0;
  // write may take only part of the bytes, so done counts what is already in the file and the loop
  // continues from there. A call interrupted by a signal is simply repeated.
  while (done < script.size()) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is read before close can change it. A write that returns 0 sets no errno, so it is
      // reported as EIO rather than looping forever.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("无法写入启动脚本内容: " + errno_text(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts too. The descriptor
  // must be closed before the terminal starts: Linux can refuse to execute a file that is still
  // open for writing.
  if (::close(fd) != 0) return fail("无法写入启动脚本内容: " + errno_text(errno));
  return path;
}

Status spawn_wsl_terminal(platform::TerminalLauncher& terminal, const fs::path& script) {
  logger()->info("[NT_TRACE][project_launcher:spawn_wsl_terminal] script={}", script.string());
  // exec makes the script take the place of the shell that reads this command, so no second shell
  // waits behind it.
  auto choice = terminal.choose("exec " + script.string());
  if (!choice) return fail("无法打开终端: " + choice.error());
  logger()->info("[NT_TRACE][project_launcher:spawn_terminal] program={}", choice->program);
  if (auto st = terminal.start(*choice); !st) return fail("无法打开终端: " + st.error());
  return {};
}

std::string project_launch_result_json(const std::optional<ProjectLaunchResult>& result) {
  if (!result) return "null";
  // The ordered type keeps the keys as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["project_path"] = result->project_path;
  j["tool"] = result->tool;
  j["command"] = result->command;
  return json::compact(j);
}

std::string folder_picker_title(const ToolCommand& tool) { return "选择要用 " + tool.shown + " 打开的项目文件夹"; }

// The name is taken by value because the coroutine suspends and may outlive the caller's string.
// deps is only a reference, so it and the objects it refers to must live until the coroutine ends.
boost::asio::awaitable<Result<std::optional<ProjectLaunchResult>>> launch_tool_for_project(const LaunchDeps& deps,
                                                                                           std::string name) {
  using Launch = Result<std::optional<ProjectLaunchResult>>;
  logger()->info("[NT_TRACE][project_launcher:entry] tool={} windows=false macos=false", name);
  auto tool = tool_command(name);
  if (!tool) co_return Launch(fail("暂不支持从桌面启动 " + name));
  logger()->info("[NT_TRACE][project_launcher:windows_start] tool={} key={} command={}", name, tool->id, tool->program);

  // The jobs are named before their co_await: g++ 12 mishandles temporaries inside one.
  Status checked;
  fs::path launcher;
  // The job writes to checked and launcher by reference. Both live in the coroutine frame, which
  // stays suspended until the worker is done, and they are read only after that.
  std::function<void()> check = [&] {
    if (!deps.wsl.launcher_home()) {
      logger()->warn("[NT_TRACE][project_launcher:windows_no_wsl]");
      checked = fail("无法定位 HOME 目录");
      return;
    }
    // Only the exit status matters, so the output is discarded. The test below needs both a
    // command that could be run and a successful exit.
    const std::string probe = "command -v -- " + shell_single_quote("tmux") + " >/dev/null 2>&1";
    if (auto r = run_wsl(deps.wsl.runner(), {"sh", "-c", probe}); r && r->success) {
      logger()->info("[NT_TRACE][project_launcher:wsl_command_ok] command=tmux");
    } else {
      logger()->warn("[NT_TRACE][project_launcher:wsl_command_missing] command=tmux");
      checked = fail("missing_tmux");
      return;
    }
    // Found before the picker opens: without a launcher there is nothing to launch.
    auto found = deps.wsl.launcher_build();
    if (!found) {
      checked = fail(found.error());
      return;
    }
    launcher = std::move(*found);
  };
  auto ran = co_await deps.worker.run(std::move(check));
  // Two separate failures: ran says whether the worker completed the job, checked says what the
  // job found.
  if (!ran) co_return Launch(fail("打开项目任务异常: " + ran.error()));
  if (!checked) co_return Launch(fail(checked.error()));

  // Tested after the checks, so a missing tmux is reported first even when there is no desktop.
  if (!deps.picker) co_return Launch(fail(kNoDesktop));
  std::string title = folder_picker_title(*tool);
  auto picked = co_await choose_folder(*deps.picker, std::move(title));
  if (!picked) co_return Launch(fail("无法打开文件夹选择器: " + picked.error()));
  // No choice and an empty path both count as a cancel. That is a success holding nothing, which
  // project_launch_result_json writes as null.
  if (!*picked || (*picked)->empty()) {
    logger()->info("[NT_TRACE][project_launcher:windows_cancelled]");
    co_return Launch(std::optional<ProjectLaunchResult>());
  }
  const std::string folder = **picked;
  const auto distro = deps.wsl.wsl_distro_name();
  logger()->info("[NT_TRACE][project_launcher:windows_folder] path={} default_distro={}", folder, distro.value_or(""));
  auto path = wsl_folder_path(folder, distro);
  if (!path) co_return Launch(fail(path.error()));

  Status started;
  std::function<void()> start = [&] {
    // The clock value is clamped at 0, so a clock set before the epoch cannot put a minus sign in
    // the file name.
    auto script = write_wsl_launch_script(wsl_launch_script(*path, *tool, launcher), deps.temp_dir, deps.pid,
                                          std::max<int64_t>(0, deps.clock.wall_ms()));
    if (!script) {
      started = fail(script.error());
      return;
    }
    started = spawn_wsl_terminal(deps.terminal, *script);
  };
  ran = co_await deps.worker.run(std::move(start));
  if (!ran) co_return Launch(fail("打开项目任务异常: " + ran.error()));
  if (!started) co_return Launch(fail(started.error()));
  // Reports the folder as it was picked, not the translated path, and a readable command: for pi
  // it is nimbet run 'pi', while the script uses the launcher's absolute path.
  co_return Launch(std::optional(ProjectLaunchResult{folder, tool->id, "nimbet run " + joined_words(*tool)}));
}

}  // namespace nimbet::tmux
