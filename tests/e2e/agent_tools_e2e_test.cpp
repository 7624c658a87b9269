// Agent tools connected through the call line of the real `nimbet --headless`, with what
// the tools themselves run: Nimbet's Pi extension (by node) and Copilot's hook line (by sh).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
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

// Reads the raw bytes; a file that cannot be opened gives an empty string, which then fails the
// search or the parse at the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own program, home and data folder. Members are destroyed in reverse order,
// so the port lock, declared first, is released only after the child is gone.
class AgentToolsE2E : public ::testing::Test {
 protected:
  Port7337Lock port_lock;
  TempDir root, data;
  // Built from root, so it has to be declared after it.
  fs::path home = root.path() / "home";
  std::unique_ptr<Child> nimbet;
  int next_id = 1;

  void SetUp() override {
    fs::create_directories(home);
    // HOME points into the temporary folder, so installing a hook writes there and not into the
    // real user's settings.
    nimbet = std::make_unique<Child>(ChildOptions{.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet", "--headless"},
                                                  .env_set = {{"HOME", home.string()}, {"XDG_DATA_HOME", data.str()}},
                                                  .env_unset = {"NT_DEBUG_LOG", "NT_SERVER_URL", "NIMBET_SERVER"},
                                                  .keep_stdin_open = true});
    // The tests wait for the bound port because the hooks they run need a listening server.
    ASSERT_TRUE(nimbet->wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet->err_so_far();
  }
  void TearDown() override {
    // Every test also demands a clean exit, whatever its body checked.
    nimbet->signal(SIGTERM);
    EXPECT_EQ(nimbet->wait().exit_code, 0);
  }

  // One call line; its reply's "ok" or "err" member.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_id++;
    nimbet->write_stdin(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    // The comma after the id keeps a wait for 1 from matching the reply to 12.
    auto line = nimbet->wait_for_line(R"({"id":)" + std::to_string(id) + ",");
    // A string is returned in place of a reply, so a comparison fails with a readable text.
    if (!line) return "no reply";
    auto reply = nlohmann::json::parse(*line);
    return reply.contains("ok") ? reply["ok"] : reply["err"];
  }
};

}  // namespace

// Pi's bash call waits in the approval queue; the deny given there blocks it in Pi.
TEST_F(AgentToolsE2E, PiExtensionAsksTheDesktopAndObeysItsDeny) {
  ASSERT_EQ(call("install_hook", {{"tool", "pi"}}), "Installed hook for pi");
  const fs::path index = home / ".pi/agent/extensions/nimbet/index.ts";
  ASSERT_TRUE(fs::exists(index));
  // Started as a child and not run to its end, because the extension blocks until the test answers
  // its request. The driver loads the index.ts that was just installed.
  Child pi({.argv = {"/usr/bin/env", "node", std::string(NIMBET_SOURCE_DIR) + "/tests/tools/plugins/pi_driver.mjs", index.string(),
                     "bash", R"({"command":"rm -rf build"})"},
            .env_set = {{"HOME", home.string()}}});

  nlohmann::json item;
  // Polls up to 200 times with 50 ms between, about 10 seconds of waiting. An empty queue or a
  // missing reply counts as "not yet", since neither yields an item.
  for (int i = 0; i < 200 && item.is_null(); ++i) {
    const auto snapshot = call("approval_snapshot");
    if (snapshot.contains("items") && !snapshot["items"].empty()) item = snapshot["items"][0];
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(item.is_null()) << pi.out_so_far() << pi.err_so_far() << nimbet->out_so_far();
  EXPECT_EQ(item["source"], "pi");
  EXPECT_EQ(item["tool_name"], "bash");
  // The id comes from the snapshot, so the decision reaches the very request that Pi is waiting
  // on.
  EXPECT_EQ(call("approval_resolve", {{"id", item["id"]}, {"decision", "deny"}}), true);

  const auto answer = pi.wait_for_line("block", 20s);
  ASSERT_TRUE(answer) << pi.out_so_far() << pi.err_so_far();
  // The deny given on the desktop comes back as a block with its reason, and the driver still
  // exits with 0: a refusal is an answer, not a failure.
  EXPECT_EQ(*answer, R"({"block":true,"reason":"Denied by Nimbet."})");
  EXPECT_EQ(pi.wait().exit_code, 0);
  const std::string log = slurp(home / ".nimbet/pi-hook.log");
  EXPECT_NE(log.find("permission response behavior=deny session=pi-e2e tool=bash"), std::string::npos) << log;

  ASSERT_EQ(call("uninstall_hook", {{"tool", "pi"}}), "Uninstalled hook for pi");
  // The parent is checked, so the whole extension folder must go and not just the file.
  EXPECT_FALSE(fs::exists(index.parent_path()));
}

// Copilot names no event in most of its hook bodies: the --event of its entry does.
TEST_F(AgentToolsE2E, CopilotPromptLineMakesThePetThink) {
  ASSERT_EQ(call("install_hook", {{"tool", "copilot"}}), "Installed hook for copilot");
  const auto hooks = nlohmann::json::parse(slurp(home / ".copilot/hooks/nimbet.json"));
  // The command is read from the installed file and handed to the shell as it stands, so its
  // quoting and arguments are tested too.
  const std::string line = hooks["hooks"]["userPromptSubmitted"][0]["bash"];
  // The body on standard input names no event. The thinking state below can therefore only come
  // from what the installed line adds.
  auto hook = run({.argv = {"/bin/sh", "-c", line},
                   .env_set = {{"HOME", home.string()}},
                   .env_unset = {"NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                   .stdin_data = R"({"timestamp":1760000000000,"cwd":"/tmp/w","prompt":"Fix the tests"})"});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  auto thinking = nimbet->wait_for_line(R"("state":"thinking")");
  ASSERT_TRUE(thinking) << nimbet->out_so_far();
  // State, event name and source are looked for in the same line, so three unrelated lines cannot
  // satisfy the test.
  EXPECT_NE(thinking->find(R"("event":"state:change")"), std::string::npos) << *thinking;
  EXPECT_NE(thinking->find(R"("source":"copilot")"), std::string::npos) << *thinking;
}
