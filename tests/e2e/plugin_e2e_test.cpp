// The plugins of OpenCode, OpenClaw and Hermes as installed by `nimbet --headless`, run by
// node and python3 the way their hosts load them: a gated tool call waits in the approval
// queue, and the deny given there reaches the plugin as its own deny.
#include <gtest/gtest.h>

#include <csignal>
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
                     .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}},
                     .env_unset = {"NT_DEBUG_LOG", "NT_SERVER_URL", "NIMBET_SERVER", "XDG_CONFIG_HOME", "HERMES_HOME",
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
