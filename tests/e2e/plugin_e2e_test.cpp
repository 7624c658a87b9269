// The plugins of OpenCode, OpenClaw, Hermes and Pi as installed by `nimbet --headless`, run
// by node and python3 the way their hosts load them: a gated tool call waits in the approval
// queue, and the deny given there reaches the plugin as its own deny. Also Copilot's hook
// line, run by sh as Copilot runs it.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// OpenCode's host: loads the module from its plugins folder and runs one bash call.
const char* kOpencodeHost = R"JS(
const file = process.argv[1];
const { NimbetPlugin } = await import("file://" + file);
const hooks = await NimbetPlugin({ directory: process.cwd(), client: {} });
await hooks.event({ event: { type: "session.created", properties: { info: { id: "e2e-oc" } } } });
try {
  await hooks["tool.execute.before"]({ tool: "bash", sessionID: "e2e-oc", callID: "call-oc" },
                                     { args: { command: "rm -rf build" } });
  console.log("RAN");
} catch (err) {
  console.log("BLOCKED " + err.message);
}
)JS";

// OpenClaw's host: registers the package and runs one exec call.
const char* kOpenclawHost = R"JS(
const plugin = (await import("file://" + process.argv[1])).default;
const handlers = {};
plugin.register({ on: (name, fn) => { handlers[name] = fn; }, logger: { warn() {} } });
await handlers.session_start({}, { sessionId: "e2e-ow" });
const result = await handlers.before_tool_call(
  { toolName: "exec", params: { command: "rm -rf build" }, toolCallId: "call-ow" }, { sessionId: "e2e-ow" });
console.log(result && result.block ? "BLOCKED " + result.blockReason : "RAN");
)JS";

// Hermes: loads the plugin package and runs one terminal call.
const char* kHermesHost = R"PY(
import importlib.util, sys
sys.dont_write_bytecode = True
spec = importlib.util.spec_from_file_location("nimbet_plugin", sys.argv[1])
plugin = importlib.util.module_from_spec(spec)
spec.loader.exec_module(plugin)
hooks = {}
class Ctx:
    def register_hook(self, name, fn):
        hooks.setdefault(name, fn)
plugin.register(Ctx())
hooks["on_session_start"](session_id="e2e-hm")
result = hooks["pre_tool_call"](session_id="e2e-hm", tool_name="terminal", tool_call_id="call-hm",
                                tool_input={"command": "rm -rf build"})
print("BLOCKED " + result["message"] if result else "RAN")
)PY";

class PluginE2E : public ::testing::Test {
 protected:
  Port7337Lock port_lock;
  TempDir home, data, work;
  std::unique_ptr<Child> nimbet;
  int next_id = 1;

  void SetUp() override {
    nimbet = std::make_unique<Child>(
        ChildOptions{.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet", "--headless"},
                     .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}, {"NT_DEBUG_LOG", ""}},
                     .env_unset = {"NT_SERVER_URL", "NIMBET_SERVER", "XDG_CONFIG_HOME", "HERMES_HOME",
                                   "OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR"},
                     .cwd = work.str(),
                     .keep_stdin_open = true});
    ASSERT_TRUE(nimbet->wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet->err_so_far();
  }
  void TearDown() override {
    nimbet->signal(SIGTERM);
    EXPECT_EQ(nimbet->wait().exit_code, 0);
  }

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_id++;
    nimbet->write_stdin(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    auto line = nimbet->wait_for_line("{\"id\":" + std::to_string(id) + ",");
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }

  // Waits for the request with this tool-use id in the queue; its snapshot item.
  nlohmann::json pending(const std::string& id) {
    for (int i = 0; i < 100; ++i) {
      const auto snapshot = call("approval_snapshot");
      for (const auto& item : snapshot["ok"]["items"]) {
        if (item["id"] == id) return item;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  // Installs the tool's plugin, runs its host script, and denies the gated call.
  void gate(const std::string& tool, const std::vector<std::string>& host, const std::string& call_id,
            const std::string& source) {
    ASSERT_EQ(call("install_hook", {{"tool", tool}})["ok"], "Installed hook for " + tool) << nimbet->out_so_far();
    Child script({.argv = host,
                  .env_set = {{"HOME", home.str()}},
                  .env_unset = {"NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                  .cwd = work.str()});
    const auto item = pending(call_id);
    ASSERT_FALSE(item.is_null()) << nimbet->out_so_far() << script.err_so_far();
    EXPECT_EQ(item["source"], source);
    EXPECT_EQ(item["tool_input"]["command"], "rm -rf build");
    EXPECT_EQ(call("approval_resolve", {{"id", call_id}, {"decision", "deny"}})["ok"], true);
    auto done = script.wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "BLOCKED Denied by Nimbet\n") << done.err;
    // The session's first event reached the state engine too.
    EXPECT_TRUE(nimbet->wait_for_line("\"source\":\"" + source + "\"")) << nimbet->out_so_far();
  }
};

}  // namespace

TEST_F(PluginE2E, OpencodeDenyFromTheQueue) {
  gate("opencode",
       {"/usr/bin/env", "node", "--input-type=module", "-e", kOpencodeHost, (home.path() / ".config/opencode/plugins/nimbet-hook.mjs").string()},
       "call-oc", "opencode");
  const auto rows = call("detect_tools");
  for (const auto& row : rows["ok"]) {
    if (row["name"] == "OpenCode") {
      EXPECT_EQ(row["installed"], true) << row;
    }
  }
}

TEST_F(PluginE2E, OpenclawDenyFromTheQueue) {
  gate("openclaw",
       {"/usr/bin/env", "node", "--input-type=module", "-e", kOpenclawHost, (home.path() / ".nimbet/plugins/openclaw/index.js").string()},
       "call-ow", "openclaw");
}

TEST_F(PluginE2E, HermesDenyFromTheQueue) {
  gate("hermes", {"/usr/bin/env", "python3", "-c", kHermesHost, (home.path() / ".hermes/plugins/nimbet/__init__.py").string()},
       "call-hm", "hermes");
}

// Pi loads the extension's TypeScript (the driver turns it into JavaScript as Pi does).
TEST_F(PluginE2E, PiDenyFromTheQueue) {
  ASSERT_EQ(call("install_hook", {{"tool", "pi"}})["ok"], "Installed hook for pi") << nimbet->out_so_far();
  const fs::path index = home.path() / ".pi/agent/extensions/nimbet/index.ts";
  Child pi({.argv = {"/usr/bin/env", "node", std::string(NIMBET_SOURCE_DIR) + "/tests/tools/plugins/pi_driver.mjs",
                     index.string(), "bash", R"({"command":"rm -rf build"})"},
            .env_set = {{"HOME", home.str()}},
            .cwd = work.str()});
  const auto item = pending("call-e2e");
  ASSERT_FALSE(item.is_null()) << nimbet->out_so_far() << pi.err_so_far();
  EXPECT_EQ(item["source"], "pi");
  EXPECT_EQ(item["tool_name"], "bash");
  EXPECT_EQ(call("approval_resolve", {{"id", "call-e2e"}, {"decision", "deny"}})["ok"], true);
  auto done = pi.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "{\"block\":true,\"reason\":\"Denied by Nimbet.\"}\n") << done.err;

  ASSERT_EQ(call("uninstall_hook", {{"tool", "pi"}})["ok"], "Uninstalled hook for pi");
  EXPECT_FALSE(fs::exists(index.parent_path()));
}

// Copilot names no event in most of its hook bodies: the --event of its entry does.
TEST_F(PluginE2E, CopilotPromptLineMakesThePetThink) {
  ASSERT_EQ(call("install_hook", {{"tool", "copilot"}})["ok"], "Installed hook for copilot");
  std::ifstream in(home.path() / ".copilot/hooks/nimbet.json");
  const auto hooks = nlohmann::json::parse(in);
  const std::string line = hooks["hooks"]["userPromptSubmitted"][0]["bash"];
  auto hook = run({.argv = {"/bin/sh", "-c", line},
                   .env_set = {{"HOME", home.str()}},
                   .env_unset = {"NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                   .stdin_data = R"({"sessionId":"cp-1","timestamp":1760000000000,"cwd":"/tmp/w","prompt":"Fix it"})"});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  auto thinking = nimbet->wait_for_line(R"("state":"thinking")");
  ASSERT_TRUE(thinking) << nimbet->out_so_far();
  EXPECT_NE(thinking->find(R"("event":"state:change")"), std::string::npos) << *thinking;
  EXPECT_NE(thinking->find(R"("source":"copilot")"), std::string::npos) << *thinking;
}
