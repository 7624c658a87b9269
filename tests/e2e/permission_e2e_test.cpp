// The road of a permission request end to end: the real nimbet-hook against the real
// `nimbet --headless` (port 7337) or against the application's routes served in process on
// an ephemeral port, where the test drives the clock and the timers.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/permission_wait.h"
#include "program/app_setup.h"
#include "fakes/child_process.h"
#include "fakes/http_client.h"
#include "fakes/port_lock.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "permission/approval_commands_ui.h"
#include "permission/http_permission_routes.h"
#include "permission/permission_watcher.h"
#include "permission/pipeline_rig.h"

using namespace nimbet;
using namespace nimbet::test;
using namespace std::chrono_literals;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";
const std::string kHook = std::string(NIMBET_BIN_DIR) + "/nimbet-hook";

// Compared with == against the hook's whole standard output, so key order, spacing and the absence
// of a trailing newline all count.
const std::string kClaudeDeny = R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})";
const std::string kClaudeAllow =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";

// Claude's PermissionRequest for one Bash command.
std::string claude_request(const std::string& session, const std::string& id, const std::string& command,
                           std::optional<std::string> transcript = std::nullopt) {
  // A braced list whose elements are all string-and-value pairs becomes a JSON object, so
  // tool_input turns into {"command": ...} and not into an array.
  nlohmann::json j = {{"hook_event_name", "PermissionRequest"},
                      {"session_id", session},
                      {"tool_name", "Bash"},
                      {"tool_input", {{"command", command}}},
                      {"tool_use_id", id},
                      {"cwd", "/tmp/w"}};
  // Without a transcript the key is left out altogether; it is not sent as null.
  if (transcript) j["transcript_path"] = *transcript;
  return j.dump();
}

// Options for one hook process fed its event on standard input. Without a port NIMBET_SERVER is
// unset, so a value from the developer's shell can't redirect the hook, and it reaches the program
// on 7337; with a port it is pointed at the in-process routes. HOME and the hook log stay in the
// temporary folder.
ChildOptions hook(const TempDir& home, const std::string& source, std::string stdin_data,
                  std::optional<int> port = std::nullopt) {
  ChildOptions o{.argv = {kHook, "--source", source},
                 .env_set = {{"HOME", home.str()}, {"NIMBET_HOOK_LOG", home.str() + "/hook.log"}},
                 .env_unset = {"NIMBET_SERVER"},
                 .stdin_data = std::move(stdin_data)};
  if (port) {
    o.env_set["NIMBET_SERVER"] = "http://127.0.0.1:" + std::to_string(*port);
    // The only entry is NIMBET_SERVER, which would otherwise be both set and unset in the same
    // options.
    o.env_unset.clear();
  }
  return o;
}

// ---- against the real program ------------------------------------------------------------

class HeadlessPermission : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last: the port stays claimed until the child and both
  // folders are gone.
  Port7337Lock port_lock;
  TempDir home, data;
  std::unique_ptr<Child> nimbet;

  void SetUp() override { start(); }
  // Takes the environment by value so a derived fixture can pass extra variables; the three keys
  // set here override the same keys from the caller. Standard input stays open because the tests
  // write command lines to it.
  void start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = home.str();
    env["XDG_DATA_HOME"] = data.str();
    env["NT_DEBUG_LOG"] = "";
    nimbet = std::make_unique<Child>(ChildOptions{.argv = {kNimbet, "--headless"},
                                                  .env_set = std::move(env),
                                                  .env_unset = {"NT_SERVER_URL"},
                                                  .keep_stdin_open = true});
    // A hook started before the port is bound would have nothing to talk to. On failure this
    // leaves only start(), but a fatal failure inside SetUp also keeps the test body from running.
    ASSERT_TRUE(nimbet->wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet->err_so_far();
  }
  void TearDown() override {
    // Exit code 0 requires the program to handle SIGTERM and shut down by itself; being killed by
    // the signal would not give that code.
    nimbet->signal(SIGTERM);
    EXPECT_EQ(nimbet->wait().exit_code, 0);
  }
  // Waits until the request with this id is pending (through the snapshot command).
  bool pending(const std::string& id, int call_id) {
    return eventually([&] {
      nimbet->write_stdin(R"({"id":)" + std::to_string(call_id) + R"(,"cmd":"approval_snapshot","args":{}})" "\n");
      // The comma after the number keeps id 10 from matching a reply to id 100.
      auto line = nimbet->wait_for_line(R"({"id":)" + std::to_string(call_id) + ",", 5s);
      if (!line) return false;
      auto reply = nlohmann::json::parse(*line);
      for (const auto& item : reply["ok"]["items"])
        if (item["id"] == id) return true;
      ++call_id;
      return false;
    });
  }
};

// The command is one that is not approved automatically, so the hook blocks until the cancel
// arrives, and a cancelled request reaches the agent as a deny.
TEST_F(HeadlessPermission, CancelledBySessionDenied) {
  Child h(hook(home, "claude", claude_request("S1", "tu-c", "rm -rf build")));
  ASSERT_TRUE(pending("tu-c", 100)) << nimbet->out_so_far();
  EXPECT_TRUE(nimbet->wait_for_line(R"({"event":"approval:update","payload":null})"));
  auto change = nimbet->wait_for_line(R"("state":"approval")");
  ASSERT_TRUE(change) << nimbet->out_so_far();
  EXPECT_NE(change->find(R"("tool":"Bash")"), std::string::npos) << *change;

  // The body names only the session; the program finds the request tu-c from it, as the
  // "Cancelled" log entry below shows.
  auto r = http_exchange(7337, build_request({.path = "/permission/cancel", .body = R"({"session_id":"S1"})"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto done = h.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeDeny);

  // The activity entries of the request and the cancel reach app.log.
  const std::string app_log = data.str() + "/com.nimbet.desktop/app.log";
  // The file is read afresh each round until all three entries are there, since they need not be
  // written by the time the hook exits. The backslashes in the raw string are literal: the log
  // holds the id list with its quotes escaped.
  EXPECT_TRUE(eventually([&] {
    auto log = run({.argv = {"/bin/cat", app_log}}).out;
    return log.find(R"([claude] permission: Bash (risk=High))") != std::string::npos &&
           log.find(R"(Cancelled: [\"tu-c\"] (terminal decided))") != std::string::npos &&
           log.find(R"(claude: Bash → deny)") != std::string::npos;
  })) << run({.argv = {"/bin/cat", app_log}}).out;
}

// Nothing sends a decision here: a harmless listing command is allowed by the program itself, so
// run() can simply wait for the hook to end.
TEST_F(HeadlessPermission, AutoApprovedAtOnce) {
  auto done = run(hook(home, "claude", claude_request("S2", "tu-a", "ls -la")));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeAllow);
}

// One program serves three requests in turn, each decided before the next is sent, so every reply
// can be checked against a queue holding a single request.
TEST_F(HeadlessPermission, DecidedThroughTheCommandBridge) {
  // approval_resolve on a call line.
  Child h(hook(home, "claude", claude_request("S3", "tu-r", "rm -rf build")));
  ASSERT_TRUE(pending("tu-r", 200)) << nimbet->out_so_far();
  nimbet->write_stdin(R"({"id":1,"cmd":"approval_resolve","args":{"id":"tu-r","decision":"allow"}})" "\n");
  EXPECT_TRUE(nimbet->wait_for_line(R"({"id":1,"ok":true})")) << nimbet->out_so_far();
  auto done = h.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeAllow);
  // The same id a second time: the request has left the queue, so the command answers false, as a
  // normal result and not as an error.
  nimbet->write_stdin(R"({"id":2,"cmd":"approval_resolve","args":{"id":"tu-r","decision":"allow"}})" "\n");
  EXPECT_TRUE(nimbet->wait_for_line(R"({"id":2,"ok":false})")) << nimbet->out_so_far();

  // Kiro denied: its own text on standard error and exit code 2.
  Child kiro(hook(home, "kiro",
                  R"({"hook_event_name":"preToolUse","session_id":"K1","tool_name":"execute_bash",)"
                  R"("tool_input":{"command":"rm -rf build"},"tool_use_id":"tu-k","cwd":"/tmp/w"})"));
  ASSERT_TRUE(pending("tu-k", 300)) << nimbet->out_so_far();
  nimbet->write_stdin(R"({"id":3,"cmd":"approval_deny_all","args":{}})" "\n");
  // The reply lists the ids that were denied. Only tu-k appears, which also shows that tu-r is no
  // longer held.
  EXPECT_TRUE(nimbet->wait_for_line(R"({"id":3,"ok":["tu-k"]})")) << nimbet->out_so_far();
  auto denied = kiro.wait();
  EXPECT_EQ(denied.exit_code, 2);
  EXPECT_EQ(denied.err, "Denied by Nimbet\n");
  EXPECT_EQ(denied.out, "");

  // A question answered with its second option.
  Child ask(hook(home, "claude",
                 R"({"hook_event_name":"PermissionRequest","session_id":"S4","tool_name":"AskUserQuestion",)"
                 R"("tool_input":{"questions":[{"question":"Which one?","options":[{"label":"a"},{"label":"b"}]}]},)"
                 R"("tool_use_id":"tu-q","cwd":"/tmp/w"})"));
  ASSERT_TRUE(pending("tu-q", 400)) << nimbet->out_so_far();
  // The index counts from zero: with options a and b, answer:1 picks b. The hook then prints an
  // allow whose updatedInput maps the question's text to the chosen label.
  nimbet->write_stdin(R"({"id":4,"cmd":"approval_resolve","args":{"id":"tu-q","decision":"answer:1"}})" "\n");
  EXPECT_TRUE(nimbet->wait_for_line(R"({"id":4,"ok":true})")) << nimbet->out_so_far();
  auto answered = ask.wait();
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
  auto out = nlohmann::json::parse(answered.out);
  EXPECT_EQ(out["hookSpecificOutput"]["decision"]["behavior"], "allow");
  EXPECT_EQ(out["hookSpecificOutput"]["decision"]["updatedInput"]["answers"]["Which one?"], "b");

  // Allowed, denied and answered requests must all have left the queue by now.
  nimbet->write_stdin(R"({"id":5,"cmd":"approval_snapshot","args":{}})" "\n");
  EXPECT_TRUE(nimbet->wait_for_line(R"({"id":5,"ok":{"total":0,"items":[]}})")) << nimbet->out_so_far();
}

// The longest tool timeout still ends in the tool's action at the agent: the queue gives up
// before the hook does. Both programs run with a shortened permission wait (12 s, so the
// longest queue timeout is 2 s) to keep the test short; the margin between them is the real one.
class HeadlessLongTimeout : public HeadlessPermission {
 protected:
  // Replaces the base SetUp, so the program starts once, with the configuration already on disk
  // and the shortened wait in its environment.
  void SetUp() override {
    const auto dir = data.path() / "com.nimbet.desktop";
    std::filesystem::create_directories(dir);
    // The timeout is the largest unsigned 64-bit value, so adding to it or converting it
    // carelessly would overflow. The stream is a temporary, closed at the end of this statement,
    // so the file is complete before start() runs.
    std::ofstream(dir / "tool_configs.json")
        << R"({"tools":{"claude":{"timeout_seconds":18446744073709551615,"timeout_action":"deny",)"
        << R"("display":{"color":"#d97757","abbreviation":"CC"}}}})";
    start({{std::string(permission_wait::kTestWaitVariable), "12"}});
  }
};

TEST_F(HeadlessLongTimeout, TheLongestTimeoutEndsInTheToolsDenyAtTheHook) {
  // The hook is a separate process with its own wait, so it needs the same value as the program;
  // shortening only one side would change the margin under test.
  auto with_wait = [](ChildOptions o) {
    o.env_set[permission_wait::kTestWaitVariable] = "12";
    return o;
  };
  // A first request, decided at once, warms the road so the second one reaches the queue as
  // fast as it would on a running desktop.
  EXPECT_EQ(run(with_wait(hook(home, "claude", claude_request("S5", "tu-warm", "ls -la")))).out, kClaudeAllow);
  auto done = run(with_wait(hook(home, "claude", claude_request("S5", "tu-long", "rm -rf build"))));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeDeny) << done.err;
  // The program's own log names the timeout as the origin, which tells the queue's deny apart from
  // one with another cause.
  EXPECT_TRUE(nimbet->wait_for_err("origin=timeout")) << nimbet->err_so_far();
}

// ---- against the routes served in process ------------------------------------------------

class InProcessPermission : public ::testing::Test {
 protected:
  TempDir home;
  PipelineRig rig;
  int port = 0;
  log::Capture cap;

  void SetUp() override {
    rig.run_background();
    port = rig.serve();
    // Port 0 stands for a failed start, and no hook could connect to it.
    ASSERT_NE(port, 0);
  }
  // Waits for the log entry of the sent approval and then requires the queue to hold exactly this
  // id, so it suits tests with one request. Tests call it before moving the clock or firing
  // timers, because the hook's request arrives from another process at an unknown moment.
  bool queued(const std::string& id) {
    return eventually([&] {
      for (const auto& t : cap.texts(permission::kHttpPermissionLogTarget))
        if (t.starts_with("send approval")) return rig.pending_ids() == std::vector<std::string>{id};
      return false;
    });
  }
};

TEST_F(InProcessPermission, DeniedByTheTimeoutSweep) {
  Child h(hook(home, "claude", claude_request("S", "tu-t", "rm -rf build"), port));
  ASSERT_TRUE(queued("tu-t"));
  // The limit is checked from both sides: after 9 s the pass expires nothing, and one second
  // later, at 10 s, it returns tu-t. The test runs the pass itself, so no real time has to go by.
  rig.clock.advance(9s);
  EXPECT_TRUE(program::approval_timeout_pass(*rig.approvals, rig.events).empty());
  rig.clock.advance(1s);
  EXPECT_EQ(program::approval_timeout_pass(*rig.approvals, rig.events), std::vector<std::string>{"tu-t"});
  auto done = h.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeDeny);
}

TEST_F(InProcessPermission, DeniedByARejectionInTheTranscript) {
  const std::string transcript = rig.write_file("session.jsonl", "{\"type\":\"user\"}\n");
  Child h(hook(home, "claude", claude_request("S", "tu-w", "rm -rf build", transcript), port));
  ASSERT_TRUE(queued("tu-w"));
  // The watcher arms its timer asynchronously after the request is queued, so the test waits for
  // it before firing.
  ASSERT_TRUE(eventually([&] { return rig.timer.pending() == 1; }));
  ASSERT_TRUE(rig.fire_async());  // 1.5 s: the watcher takes the file's length
  // The timer count alone can't tell the next timer from the first one, so the log entry is
  // required too. The rejection must be appended only after the length was taken, or it would
  // count as old content and be passed over.
  ASSERT_TRUE(eventually([&] { return rig.timer.pending() == 1 && cap.contains("[CHAIN] watcher started"); }));
  PipelineRig::append(transcript, R"({"type":"user","toolUseResult":"User rejected tool use"})" "\n");
  ASSERT_TRUE(rig.fire_async());  // the next 0.5 s cycle
  auto done = h.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeDeny);
  EXPECT_TRUE(cap.contains("origin=transcript_user_rejected session=S ids=[\"tu-w\"] transcript=" + transcript));
}

TEST_F(InProcessPermission, AllowedByACommandCalledDirectly) {
  Child h(hook(home, "claude", claude_request("S", "tu-d", "rm -rf build"), port));
  ASSERT_TRUE(queued("tu-d"));
  // Calls the command's function without the line protocol; run_awaitable drives it to its end and
  // hands back its result, true for a request that was still pending.
  EXPECT_TRUE(run_awaitable(
      permission::approval_resolve(*rig.app, *rig.approvals, *rig.ble, *rig.engine, "tu-d", "allow")));
  auto done = h.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, kClaudeAllow);
}

}  // namespace
