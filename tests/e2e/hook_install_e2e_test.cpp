#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user whose home folder's name needs quoting in a shell, and the headless program as they
// run it, taking call lines.
struct User {
  TempDir root, data, cwd;
  fs::path home = root.path() / "it's a $home";

  User() { fs::create_directories(home); }
  ChildOptions headless() const {
    return {.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet", "--headless"},
            .env_set = {{"HOME", home.string()}, {"XDG_DATA_HOME", data.str()}},
            .env_unset = {"NT_DEBUG_LOG", "NIMBET_SERVER"},
            .cwd = cwd.str(),
            .keep_stdin_open = true};
  }
};

// Connects `tool` through the running program's call line.
void install_hook(Child& nimbet, const std::string& tool) {
  nimbet.write_stdin(R"({"id":1,"cmd":"install_hook","args":{"tool":")" + tool + "\"}}\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":1,"ok":"Installed hook for )" + tool + "\"}"))
      << nimbet.out_so_far();
}

}  // namespace

// A user connects Claude Code through the call line, and the command written into its
// settings reaches the running program when the tool's shell runs it.
TEST(HookInstallE2E, InstalledClaudeHookReachesTheRunningProgram) {
  Port7337Lock port_lock;
  User user;
  const fs::path& home = user.home;
  Child nimbet(user.headless());
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)")) << nimbet.err_so_far();

  ASSERT_NO_FATAL_FAILURE(install_hook(nimbet, "claude"));
  const auto settings = nlohmann::json::parse(slurp(home / ".claude/settings.json"));
  ASSERT_EQ(settings["hooks"].size(), 11u);
  const std::string command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  EXPECT_EQ(command, R"(')" + user.root.str() + R"(/it'"'"'s a $home/.nimbet/bin/nimbet-hook' --source 'claude-code')");
  EXPECT_EQ(fs::status(home / ".nimbet/bin/nimbet-hook").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  nimbet.write_stdin(R"({"id":2,"cmd":"detect_tools","args":{}})"
                     "\n");
  auto rows = nimbet.wait_for_line(R"("id":2)");
  ASSERT_TRUE(rows);
  const auto claude = nlohmann::json::parse(*rows)["ok"][0];
  EXPECT_EQ(claude["installed"], true);
  EXPECT_EQ(claude["available"], true);

  // Claude Code runs the command through sh with the event on standard input.
  auto hook = run({.argv = {"/bin/sh", "-c", command},
                   .env_set = {{"HOME", home.string()}},
                   .env_unset = {"NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                   .stdin_data = R"({"hook_event_name":"PreToolUse","session_id":"e2e-1","tool_name":"Bash",)"
                                 R"("tool_input":{"command":"ls -la"},"tool_use_id":"tu-1","cwd":"/tmp/w"})"});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  auto working = nimbet.wait_for_line(R"("state":"working")");
  ASSERT_TRUE(working) << nimbet.out_so_far();
  EXPECT_NE(working->find(R"("event":"state:change")"), std::string::npos) << *working;
  EXPECT_NE(working->find(R"("detail":"ls -la")"), std::string::npos) << *working;

  nimbet.write_stdin(R"({"id":3,"cmd":"uninstall_hook","args":{"tool":"claude"}})"
                     "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":3,"ok":"Uninstalled hook for claude"})")) << nimbet.out_so_far();
  EXPECT_EQ(slurp(home / ".claude/settings.json"), "{}");

  nimbet.signal(SIGTERM);
  auto r = nimbet.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("refresh_installed_payloads at startup failed"), std::string::npos) << r.err;
}

// A user connects Cline through the call line: its hooks folder gets sh scripts, and the one
// Cline runs before a tool, run by sh with Cline's payload on standard input, asks the running
// program; the deny given there comes back in the form that makes Cline cancel.
TEST(HookInstallE2E, InstalledClineScriptAsksTheRunningProgram) {
  Port7337Lock port_lock;
  User user;
  const fs::path& home = user.home;
  Child nimbet(user.headless());
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)")) << nimbet.err_so_far();

  ASSERT_NO_FATAL_FAILURE(install_hook(nimbet, "cline"));
  const fs::path script = home / ".cline/hooks/PreToolUse.sh";
  ASSERT_TRUE(fs::exists(script));
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_FALSE(fs::exists(home / ".cline/hooks/PreToolUse.ps1"));

  nimbet.write_stdin(R"({"id":2,"cmd":"detect_tools","args":{}})"
                     "\n");
  auto rows = nimbet.wait_for_line(R"("id":2)");
  ASSERT_TRUE(rows);
  const auto status = nlohmann::json::parse(*rows);
  bool cline_installed = false;
  for (const auto& row : status["ok"])
    if (row["name"] == "Cline") cline_installed = row["installed"] == true;
  EXPECT_TRUE(cline_installed) << *rows;

  // Cline runs a script with a "#!" line through that interpreter, the event on standard input.
  Child hook({.argv = {"/bin/sh", script.string()},
              .env_set = {{"HOME", home.string()}},
              .env_unset = {"NIMBET_SERVER", "NIMBET_HOOK_LOG"},
              .stdin_data = R"({"clineVersion":"3.0.76","taskId":"cl-task-1","sessionContext":{"rootSessionId":"cl-task-1"},)"
                            R"("workspaceRoots":["/tmp/w"],"hookName":"tool_call","iteration":1,)"
                            R"("tool_call":{"id":"call_cl_1","name":"run_commands","input":{"commands":["rm -rf build"]}},)"
                            R"("preToolUse":{"toolName":"run_commands","parameters":{"commands":["rm -rf build"]}}})"});
  auto waiting = nimbet.wait_for_line(R"("state":"approval")", std::chrono::seconds(30));
  ASSERT_TRUE(waiting) << nimbet.out_so_far() << hook.err_so_far();
  EXPECT_NE(waiting->find(R"("tool":"run_commands")"), std::string::npos) << *waiting;
  nimbet.write_stdin(R"({"id":3,"cmd":"approval_snapshot","args":{}})"
                     "\n");
  auto snapshot = nimbet.wait_for_line(R"({"id":3,)");
  ASSERT_TRUE(snapshot) << nimbet.out_so_far();
  const auto items = nlohmann::json::parse(*snapshot)["ok"]["items"];
  ASSERT_EQ(items.size(), 1u) << *snapshot;
  EXPECT_EQ(items[0]["source"], "cline");
  std::optional<std::string> id = items[0]["id"].get<std::string>();
  ASSERT_TRUE(id) << nimbet.out_so_far();
  nimbet.write_stdin(R"({"id":4,"cmd":"approval_resolve","args":{"id":")" + *id + R"(","decision":"deny"}})" "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":4,"ok":true})")) << nimbet.out_so_far();
  auto done = hook.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, R"({"cancel":true,"errorMessage":"Denied by Nimbet"})");

  nimbet.write_stdin(R"({"id":5,"cmd":"uninstall_hook","args":{"tool":"cline"}})"
                     "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":5,"ok":"Uninstalled hook for cline"})")) << nimbet.out_so_far();
  EXPECT_TRUE(fs::is_empty(home / ".cline/hooks"));

  nimbet.signal(SIGTERM);
  auto r = nimbet.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
