/*
 * Runs the real headless program and talks to it over HTTP on port 7337, checking what it answers
 * and what it prints on standard output as JSON event lines. The first test sends one event, then
 * a repeat, a wrong content type, a foreign Host and a real hook run, each step building on the
 * state left by the one before. The second races two sessions and compares the last printed state
 * with the one /status gives. Both wait for the bound message before the first request and take
 * the port lock before starting the program.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "fakes/child_process.h"
#include "fakes/http_client.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";

// The port is fixed, so a request reaches whichever program holds 7337; the lock in each test
// keeps that to the child it started.
std::optional<HttpReply> send(const RequestSpec& spec) { return http_exchange(7337, build_request(spec)); }

}  // namespace

TEST(IntakeServer, HookEventsChangeStateAndStatusReportsIt) {
  // Declared first so that it is destroyed last: the lock is held until the child and its folders
  // are gone.
  Port7337Lock port_lock;
  TempDir home, data;
  Child nimbet({.argv = {kNimbet, "--headless"},
                .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}, {"NT_DEBUG_LOG", ""}}});
  ASSERT_TRUE(nimbet.wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet.err_so_far();

  auto status = send({.method = "GET", .path = "/status", .content_type = std::nullopt});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, R"({"ble_connected":false,"sessions":[],"global_state":"idle","pending_approvals":0})");

  // Kept in a variable because the duplicate check below needs exactly the same event again.
  const std::string body = R"({"source":"claude","event":"Stop","session_id":"s1","cwd":"/tmp/p"})";
  auto first = send({.body = body});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "");
  auto change = nimbet.wait_for_line(R"("event":"state:change")");
  ASSERT_TRUE(change) << nimbet.out_so_far();
  // The whole line is compared, so a new, renamed or reordered payload field fails here.
  EXPECT_EQ(*change,
            R"({"event":"state:change","payload":{"active_transport":"none","ble_state":"disconnected","cwd":"/tmp/p",)"
            R"("detail":null,"ios_reachable":false,"path":"/tmp/p","reason":"no_ios_link","relay_endpoint":null,)"
            R"("relay_last_connected_at":null,"relay_last_disconnected_at":null,"relay_last_error":null,)"
            R"("relay_last_redirect":null,"relay_lifecycle_reason":"account_unbound","relay_reconnect_attempts":0,)"
            R"("relay_state":"disconnected","source":"claude","state":"done","tool":null}})");
  auto entry = nimbet.wait_for_line(R"("event":"log:entry")");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(R"("message":"[claude] Stop → done")"), std::string::npos) << *entry;

  // A repeat still gets 200, so a hook sees no failure; only the body tells it apart from the
  // first, which was answered with an empty one.
  auto again = send({.body = body});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, R"({"status":"deduped"})");
  EXPECT_EQ(again->header("content-type"), "application/json");

  auto wrong_type = send({.content_type = "text/plain", .body = body});
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 400);
  EXPECT_EQ(wrong_type->body, "Content type error");

  // The connection is local, yet the Host header alone gets it refused, as in DNS rebinding, where
  // a web page's own host name resolves to 127.0.0.1. The next request shows that localhost with
  // the port is accepted.
  auto rebinding = send({.method = "GET", .path = "/status", .host = "evil.example", .content_type = std::nullopt});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);

  status = send({.method = "GET", .path = "/status", .host = "localhost:7337", .content_type = std::nullopt});
  ASSERT_TRUE(status);
  auto j = nlohmann::json::parse(status->body);
  EXPECT_EQ(j["global_state"], "done");
  // A session's id is its source and session_id joined by a colon.
  EXPECT_EQ(j["sessions"][0]["id"], "claude:s1");

  // The real hook program reaches the server with its own Host header and body.
  auto hook = nimbet::test::run(
      {.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet-hook", "--source", "claude"},
       .env_set = {{"HOME", home.str()}, {"NIMBET_HOOK_LOG", home.str() + "/hook.log"}},
       .env_unset = {"NIMBET_SERVER"},
       .stdin_data = R"({"hook_event_name":"PreToolUse","session_id":"h1","tool_name":"Bash",)"
                     R"("tool_input":{"command":"make test"},"tool_use_id":"tu-1","cwd":"/tmp/w"})"});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  // Only "done" has been printed so far, so this cannot match an earlier line.
  auto working = nimbet.wait_for_line(R"("state":"working")");
  ASSERT_TRUE(working) << nimbet.out_so_far();
  EXPECT_NE(working->find(R"("tool":"Bash")"), std::string::npos) << *working;
  EXPECT_NE(working->find(R"("detail":"make test")"), std::string::npos) << *working;

  nimbet.signal(SIGTERM);
  auto r = nimbet.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The activity line also went to app.log in the data folder.
  auto log = nimbet::test::run({.argv = {"/bin/cat", data.str() + "/com.nimbet.desktop/app.log"}});
  // Read after the program has exited, so nothing more is being written to it.
  EXPECT_NE(log.out.find("[claude] Stop → done"), std::string::npos) << log.out << log.err;
}

// Session a's Stop and session b's PreToolUse reach the program at once, on two open
// connections, many times over. Whatever order the two are handled in, the last state:change
// the windows get tells the global state /status reports ("working": b works on).
TEST(IntakeServer, TwoSessionsEventsAtOnceLeaveThePetOnTheGlobalState) {
  Port7337Lock port_lock;
  TempDir home, data;
  Child nimbet({.argv = {kNimbet, "--headless"},
                .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}, {"NT_DEBUG_LOG", ""}}});
  ASSERT_TRUE(nimbet.wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet.err_so_far();

  // Both outlive a trial: read_to is the offset of the first output byte not yet examined,
  // last_told the newest state seen.
  std::size_t read_to = 0;
  std::string last_told;
  for (int trial = 0; trial < 200; ++trial) {
    const std::string n = std::to_string(trial);
    SCOPED_TRACE("trial " + n);
    // The previous b stops first, so that a's Stop makes the global state "done".
    if (trial > 0) {
      // Trial 5 stops b4 here. Were b4 still working, the global state would stay "working"
      // whichever of the new pair came first, and the race would go untested.
      auto stop = send({.body = R"({"source":"claude","event":"Stop","session_id":"b)" + std::to_string(trial - 1) +
                                R"(","last_assistant_message":"end#)" + n + R"(#"})"});
      ASSERT_TRUE(stop && stop->status == 200);
    }
    // Both connections are open before either request goes out, so connecting does not space the
    // two events apart.
    HttpConnection a(7337), b(7337);
    ASSERT_TRUE(a.connected() && b.connected());
    // The closing # keeps trial 1 from matching trial 12's line, and "stop#" differs from the
    // "end#" of the previous b's Stop.
    const std::string stop = build_request({.body = R"({"source":"claude","event":"Stop","session_id":"a)" + n +
                                                    R"(","last_assistant_message":"stop#)" + n + R"(#"})"});
    const std::string work = build_request(
        {.body = R"({"source":"claude","event":"PreToolUse","session_id":"b)" + n +
                 R"(","tool_name":"Bash","tool_input":{"command":"echo run#)" + n + R"(#"}})"});
    ASSERT_TRUE(a.send(stop));
    // Sent before a's reply is read; waiting for that reply first would put the events in a fixed
    // order.
    ASSERT_TRUE(b.send(work));
    auto ra = a.read_reply();
    auto rb = b.read_reply();
    ASSERT_TRUE(ra && ra->status == 200 && rb && rb->status == 200);
    // The handler that writes state:change events out writes its own activity line after
    // them: with both activity lines read, every state:change of the pair is in.
    ASSERT_TRUE(nimbet.wait_for_line("Stop \u2192 stop#" + n + "#"));
    ASSERT_TRUE(nimbet.wait_for_line("Bash echo run#" + n + "#"));
    const std::string out = nimbet.out_so_far();
    // Takes complete lines only; the step also runs on continue. With "A\nB" unread from 0, A is
    // taken, read_to becomes 2, and B waits for its newline in a later trial.
    for (std::size_t end; (end = out.find('\n', read_to)) != std::string::npos; read_to = end + 1) {
      const std::string line = out.substr(read_to, end - read_to);
      if (line.find(R"("event":"state:change")") == std::string::npos) continue;
      last_told = nlohmann::json::parse(line)["payload"]["state"].get<std::string>();
    }
    auto status = send({.method = "GET", .path = "/status", .content_type = std::nullopt});
    ASSERT_TRUE(status);
    const std::string global = nlohmann::json::parse(status->body)["global_state"];
    // Checked against the literal first, so that two equal but wrong states, such as "done" twice,
    // cannot pass.
    ASSERT_EQ(global, "working");
    ASSERT_EQ(last_told, global);
  }
}
