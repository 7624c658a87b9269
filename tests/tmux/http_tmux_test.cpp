// POST /tmux/register and /tmux/lookup through the real local server on a loopback port:
// the body reading rules, the pending registrations they leave, their log lines, and
// lookups of bindings made by the bridge's own binding step.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/activity_log.h"
#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/fake_session_probe.h"
#include "fakes/http_client.h"
#include "fakes/manual_timer.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "program/http_routes.h"
#include "http/http_server.h"
#include "intake/http_state.h"
#include "permission/approval_queue.h"
#include "platform/fake/fake_process_runner.h"
#include "relay/network_transport.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "tmux/http_tmux.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_config.h"

using namespace nimbet;
using nimbet::test::build_request;
using nimbet::test::http_exchange;
using nimbet::test::HttpReply;
using nimbet::test::RequestSpec;
using tmux::PendingTmuxRegistration;
using LogLevel = spdlog::level::level_enum;

namespace {

// Whole seconds since 1970, the unit of registered_at. The desk's clock counts milliseconds and
// starts 400 ms past this, so a registered_at equal to kNow shows that the fraction is dropped.
constexpr uint64_t kNow = 1'765'900'100;
constexpr const char* kName = "nt-0000abcd";

// The server with the application's routes over a full AppState, a manual clock and a
// bridge whose tmux runs are scripted.
class Desk {
 public:
  // Members are destroyed in reverse order, so the order here matters: the server, declared last,
  // goes first, and the folder, the clock and the event sink outlive everything that was built
  // with them.
  test::TempDir dir;
  ManualClock clock{static_cast<int64_t>(kNow) * 1000 + 400};
  RecordingEventSink events;
  std::unique_ptr<app::AppHandle> app;
  test::ManualTimer timer;
  boost::asio::io_context background;
  std::shared_ptr<state::StateEngine> engine;
  // Shared with the bridge, so a test can read from here which tmux commands the bridge ran.
  std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
  std::shared_ptr<tmux::TmuxBridge> bridge;
  std::unique_ptr<test::FakeLink> link;
  std::shared_ptr<intake::AppState> st;
  std::unique_ptr<http::HttpServer> server;

  Desk() {
    app = std::make_unique<app::AppHandle>(events, clock, dir.path() / "data", dir.path() / "nimbet");
    std::filesystem::create_directories(dir.path() / "data");
    // TraceLinesAndActivityEntry fetches this store back through try_state and reads the saved
    // history from it.
    app->manage(std::make_shared<app::LogStore>(dir.path() / "data" / "app.log"));
    engine = std::make_shared<state::StateEngine>(clock, std::make_unique<test::FakeSessionProbe>());
    auto history = std::make_shared<state::SessionHistory>(dir.path() / "sessions", 500, clock);
    link = std::make_unique<test::FakeLink>(history, &clock);
    auto ble = link->manager;
    ble->set_relay_transport(std::make_shared<relay::NetworkTransport>());
    bridge = tmux::new_tmux_bridge(dir.path() / "sessions", runner, clock);
    st = intake::make_app_state({.app = *app,
                               .engine = engine,
                               .approvals = std::make_shared<permission::SharedApprovalQueue>(clock),
                               .ble = ble,
                               .tmux = bridge,
                               .tool_configs = std::make_shared<tools::ToolConfigStore>(
                                   dir.path() / "tool_configs.json", tools::AllToolConfigs{}),
                               .background = background.get_executor(),
                               .timer = timer});
    // Port 0 lets the system choose a free port, so desks in parallel test runs don't collide;
    // post() asks the server for the port it got.
    server = std::make_unique<http::HttpServer>(http::ServerOptions{.host = "127.0.0.1", .port = 0, .workers = 2},
                                                program::app_routes(st), events);
    server->start();
    // Waiting here keeps the first request from racing the server's start. EXPECT is used because
    // gtest's ASSERT macros return from the function, which a constructor doesn't allow.
    EXPECT_TRUE(server->wait_serving(std::chrono::seconds(10)));
  }

  // Sends one request and hands back the reply. A content_type of nullopt stands for a request
  // that names no type, which one of the reading rules needs.
  HttpReply post(const std::string& path, const std::string& body,
                 std::optional<std::string> content_type = "application/json") {
    auto r = http_exchange(server->port(),
                           build_request({.path = path, .content_type = std::move(content_type), .body = body}));
    EXPECT_TRUE(r) << path << " " << body;
    // A failed exchange has already been recorded above. The default reply lets the caller go on
    // to its own status checks instead of reading an empty result.
    return r.value_or(HttpReply{});
  }
  HttpReply reg(const std::string& body) { return post("/tmux/register", body); }
  // The name is pasted into the JSON unescaped, so it must hold no quote or backslash.
  HttpReply lookup(const std::string& name) { return post("/tmux/lookup", R"({"tmux_name":")" + name + "\"}"); }

  // Looks the name up in a copy of the pending map and returns a copy of the entry, so the result
  // stays valid when the bridge changes afterwards. nullopt means that nothing is pending under
  // that name.
  std::optional<PendingTmuxRegistration> pending(const std::string& name) {
    auto all = bridge->pending();
    auto it = all.find(name);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
};

// Adds members to the minimal valid body and supplies the comma itself. "cwd":"/a" gives
// {"tmux_name":"nt-0000abcd","tool":"claude","cwd":"/a"}, and an empty string gives the minimal
// body alone.
std::string body_with(const std::string& members) {
  return std::string(R"({"tmux_name":"nt-0000abcd","tool":"claude")") + (members.empty() ? "" : ",") + members + "}";
}

// The body nimbet-run writes.
const std::string kLauncherBody =
    R"({"tmux_name":"nt-0000abcd","tool":"claude","cwd":"/home/u/p","launcher_pid":4242,"launcher_parent_pid":100,)"
    R"("launcher_tty":"/dev/pts/1","launcher_term_program":null,"launcher_bundle_id":null,)"
    R"("launcher_terminal_app":"kitty","launcher_terminal_pid":77,"launcher_pid_chain":[4242,100,77],)"
    R"("launcher_terminal_hwnd":null})";

}  // namespace

TEST(TmuxRoutes, StandBetweenStateAndStatus) {
  Desk d;
  const std::vector<std::string> order = {"/state", "/permission", "/permission/cancel", "/tmux/register",
                                          "/tmux/lookup", "/status"};
  std::vector<std::string> present;
  auto routes = program::app_routes(d.st);
  for (const auto& r : routes->routes()) present.push_back(r.path);
  std::vector<std::string> expected;
  for (const auto& p : order) {
    // Keeps the listed paths that are really registered, in the listed order. A listed route that
    // is absent is therefore tolerated, while a swapped, doubled or unlisted one makes the two
    // vectors differ.
    if (std::find(present.begin(), present.end(), p) != present.end()) expected.push_back(p);
  }
  EXPECT_EQ(present, expected);
  // The filter above would silently drop a missing tmux route from both sides, so the presence of
  // these two is checked separately.
  EXPECT_NE(std::find(present.begin(), present.end(), "/tmux/register"), present.end());
  EXPECT_NE(std::find(present.begin(), present.end(), "/tmux/lookup"), present.end());
}

TEST(TmuxRegister, MinimalBodyIsAPendingRegistrationWithoutMeta) {
  Desk d;
  auto r = d.reg(R"({"tmux_name":"nt-0000abcd","tool":"claude"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"registered"})");
  auto p = d.pending(kName);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tool, "claude");
  EXPECT_EQ(p->cwd, "");
  EXPECT_FALSE(p->launcher);
  EXPECT_EQ(p->registered_at, kNow);
  // Registering binds nothing, runs no tmux command and writes no bindings file.
  EXPECT_TRUE(d.bridge->bindings().empty());
  EXPECT_TRUE(d.runner->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(d.dir.path() / "sessions" / "tmux_sessions.json"));
}

// Sends each body to one running server and checks the status together with the side effects: a
// 200 leaves a pending registration, and a refusal leaves none.
TEST(TmuxRegister, ReadingRules) {
  Desk d;
  struct Case {
    std::string body;
    int status;
    std::optional<std::string> content_type = "application/json";
  };
  // The pad alone is 2 MiB (2 * 1024 * 1024 bytes), so the JSON around it takes the body past that
  // size. The body is otherwise well formed, and the expected answer is 413, not 400.
  const std::string big_pad(2'097'152, 'x');
  // Several rows come in pairs around a limit. A pid is an unsigned 32-bit number: 4294967295
  // passes and 4294967296 doesn't. The hwnd is signed 64-bit: its lowest value passes, and one
  // above its highest is refused. cwd may be absent or empty but not null. Repeating a known
  // member is refused even when both values agree, whereas unknown members of any shape are
  // ignored.
  const std::vector<Case> cases = {
      {body_with(R"("cwd":null)"), 400},
      {R"({"tmux_name":"nt-0000abcd"})", 400},
      {R"({"tmux_name":null,"tool":"claude"})", 400},
      {R"({"tmux_name":"nt-0000abcd","tool":"claude","tool":"codex"})", 400},
      {body_with(R"("cwd":"/a","cwd":"/a")"), 400},
      {body_with("") + " x", 400},
      {body_with("") + "{}", 400},
      {body_with(R"("launcher_pid":4294967296)"), 400},
      {body_with(R"("launcher_pid":-1)"), 400},
      {body_with(R"("launcher_pid":1.0)"), 400},
      {body_with(R"("launcher_pid":1e3)"), 400},
      {body_with(R"("launcher_pid":"12")"), 400},
      {body_with(R"("launcher_tty":12)"), 400},
      {body_with(R"("launcher_terminal_pid":-5)"), 400},
      {body_with(R"("launcher_pid_chain":[1,null])"), 400},
      {body_with(R"("launcher_pid_chain":[1,-1])"), 400},
      {body_with(R"("launcher_terminal_hwnd":9223372036854775808)"), 400},
      {body_with(""), 400, "text/plain"},
      {body_with(""), 400, std::nullopt},
      {body_with(R"("pad":")" + big_pad + "\""), 413},
      {body_with(R"("launcher_pid":4294967295)"), 200},
      {body_with(R"("launcher_terminal_hwnd":-1)"), 200},
      {body_with(R"("launcher_terminal_hwnd":-9223372036854775808)"), 200},
      {body_with(R"("extra":{"deep":[1,null,"x"]},"other":null,"n":1.5e9)"), 200},
      {body_with(""), 200, "application/x+json"},
      {body_with(""), 200, "application/json; charset=utf-8"},
      {body_with(R"("cwd":"")"), 200},
  };
  for (const auto& c : cases) {
    // The cases share one desk and one tmux name. Without this reset, a registration left by an
    // accepted body would make a later refusal look as if it had registered something.
    d.bridge->with_pending([](tmux::PendingMap& m) { m.clear(); });
    d.events.clear();
    // A fresh capture for each case, so the checks for absent lines see this request's output
    // alone.
    log::Capture capture;
    auto r = d.post("/tmux/register", c.body, c.content_type);
    // Cut to 120 characters so that a failing oversized case doesn't print its 2 MiB pad.
    const std::string label = c.body.substr(0, 120) + " / " + c.content_type.value_or("<none>");
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.body;
    EXPECT_EQ(d.pending(kName).has_value(), c.status == 200) << label;
    if (c.status != 200) {
      // A refusal changes nothing and the route writes no line of its own.
      EXPECT_TRUE(capture.texts("http_tmux").empty()) << label;
      EXPECT_TRUE(capture.texts("app_lib::tmux_bridge").empty()) << label;
      EXPECT_TRUE(d.events.named("log:entry").empty()) << label;
      // The same line is expected for each refusal, including those for the content type and for
      // the size.
      EXPECT_TRUE(capture.contains("Failed to deserialize Json from payload. Request path: /tmux/register")) << label;
    }
  }
}

// The meta exists as soon as one launcher field carries a value; null fields and an empty pid
// chain don't count. The cases need no reset in between, because each registration replaces the
// one before it under the same name.
TEST(TmuxRegister, MetaOnlyWhenSomeLauncherFieldIsPresent) {
  Desk d;
  struct Case {
    std::string body;
    std::optional<state::LauncherTerminalMeta> meta;
  };
  // The launcher members other than the pid chain, all null. The first two cases add an empty
  // chain and a null chain to them, and neither yields a meta.
  const std::string eight_null =
      R"("launcher_pid":null,"launcher_parent_pid":null,"launcher_tty":null,"launcher_term_program":null,)"
      R"("launcher_bundle_id":null,"launcher_terminal_app":null,"launcher_terminal_pid":null,)"
      R"("launcher_terminal_hwnd":null)";
  state::LauncherTerminalMeta chain_only;
  chain_only.launcher_pid_chain = std::vector<uint32_t>{1};
  // What kLauncherBody should parse to. Its term program, bundle id and hwnd are null, so they
  // stay unset here.
  state::LauncherTerminalMeta full;
  full.launcher_pid = 4242;
  full.launcher_parent_pid = 100;
  full.launcher_tty = "/dev/pts/1";
  full.launcher_terminal_app = "kitty";
  full.launcher_terminal_pid = 77;
  full.launcher_pid_chain = std::vector<uint32_t>{4242, 100, 77};
  // A negative handle is still a value, so -1 on its own is enough to produce a meta.
  state::LauncherTerminalMeta hwnd_only;
  hwnd_only.launcher_terminal_hwnd = -1;
  const std::vector<Case> cases = {
      {body_with(eight_null + R"(,"launcher_pid_chain":[])"), std::nullopt},
      {body_with(eight_null + R"(,"launcher_pid_chain":null)"), std::nullopt},
      {body_with(R"("launcher_pid_chain":[1])"), chain_only},
      {body_with(R"("launcher_terminal_hwnd":-1)"), hwnd_only},
      {kLauncherBody, full},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(d.reg(c.body).status, 200) << c.body;
    auto p = d.pending(kName);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->launcher, c.meta) << c.body;
  }
  // Holds because kLauncherBody is the last case; it is the one body in the table with a cwd.
  EXPECT_EQ(d.pending(kName)->cwd, "/home/u/p");
}

TEST(TmuxRegister, ReplacesAndPrunesByAge) {
  Desk d;
  ASSERT_EQ(d.reg(body_with(R"("cwd":"/first")")).status, 200);
  // Far below the 1800 seconds at which entries are dropped, so the first registration disappears
  // because the second has the same name, not because of its age.
  d.clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(d.reg(R"({"tmux_name":"nt-0000abcd","tool":"codex","cwd":"/second","launcher_pid_chain":[9]})").status, 200);
  auto p = d.pending(kName);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tool, "codex");
  EXPECT_EQ(p->cwd, "/second");
  EXPECT_EQ(p->registered_at, kNow + 30);
  ASSERT_TRUE(p->launcher);
  EXPECT_EQ(d.bridge->pending().size(), 1u);

  // The clock's current time in seconds, so the ages planted below are exact when the next
  // registration arrives.
  const uint64_t now = kNow + 30;
  // Ages on both sides of the limit: at exactly 1800 seconds an entry goes, at 1799 it stays. The
  // entry stamped 500 seconds in the future must stay too, although a plain unsigned now -
  // registered_at would wrap round to an enormous age.
  d.bridge->with_pending([&](tmux::PendingMap& m) {
    m.clear();
    m.emplace("nt-00000001", tmux::new_pending_registration("a", "", std::nullopt, now - 1800));
    m.emplace("nt-00000002", tmux::new_pending_registration("b", "", std::nullopt, now - 1799));
    m.emplace("nt-00000003", tmux::new_pending_registration("c", "", std::nullopt, now + 500));
    m.emplace("nt-00000004", tmux::new_pending_registration("d", "", std::nullopt, now - 90000));
  });
  // Nothing here asks for pruning: registering another name is what drops the two old entries, and
  // the new one is there afterwards.
  ASSERT_EQ(d.reg(R"({"tmux_name":"nt-00000005","tool":"e"})").status, 200);
  std::vector<std::string> left;
  for (const auto& [name, reg] : d.bridge->pending()) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"nt-00000002", "nt-00000003", "nt-00000005"}));
}

TEST(TmuxRegister, TraceLinesAndActivityEntry) {
  Desk d;
  log::Capture capture;
  ASSERT_EQ(d.reg(R"({"tmux_name":"nt-0000abcd","tool":"claude","cwd":"/w d","launcher_pid":123,)"
                  R"("launcher_tty":"/dev/pts/1","launcher_terminal_app":"Ki\"tty","launcher_terminal_pid":77})")
                .status,
            200);
  // The route logs the launcher's own pid, 123. Optional values are written as Some(...) or None,
  // with strings quoted inside.
  const std::string trace =
      "[NT_TRACE][desktop:tmux_register_http] tmux_name=nt-0000abcd tool=claude cwd=/w d launcher_pid=Some(123) "
      "launcher_tty=Some(\"/dev/pts/1\")";
  // The capture also takes lines from other parts of the program, so only the two targets under
  // test are kept. Their order counts: the route's line comes before the bridge's.
  std::vector<log::Entry> mine;
  for (const auto& e : capture.entries()) {
    if (e.target == "http_tmux" || e.target == "app_lib::tmux_bridge") mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].target, "http_tmux");
  EXPECT_EQ(mine[0].level, LogLevel::info);
  EXPECT_EQ(mine[0].text, trace);
  EXPECT_EQ(mine[1].target, "app_lib::tmux_bridge");
  EXPECT_EQ(mine[1].level, LogLevel::info);
  // The terminal's pid, not the launcher's own.
  EXPECT_EQ(mine[1].text,
            "[NT_TRACE][tmux:register] tmux_name=nt-0000abcd tool=claude cwd=/w d launcher_app=Some(\"Ki\\\"tty\") "
            "launcher_pid=Some(77) launcher_tty=Some(\"/dev/pts/1\")");

  auto entries = d.events.named("log:entry");
  // Only the route's line becomes an activity entry; the bridge's line stays in the log. The same
  // text must reach both the panel's event and the stored history.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].window, "panel");
  auto entry = entries[0].json();
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(entry["source"], "tmux");
  EXPECT_EQ(entry["message"], trace);
  auto history = app::read_log_history(*d.app->try_state<app::LogStore>(), 0, 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message, trace);

  // Without a meta every launcher value of the bridge's line is None.
  log::Capture bare;
  ASSERT_EQ(d.reg(body_with(R"("launcher_pid_chain":[])")).status, 200);
  EXPECT_EQ(bare.texts("http_tmux"),
            std::vector<std::string>{"[NT_TRACE][desktop:tmux_register_http] tmux_name=nt-0000abcd tool=claude cwd= "
                                     "launcher_pid=None launcher_tty=None"});
  EXPECT_EQ(bare.texts("app_lib::tmux_bridge"),
            std::vector<std::string>{"[NT_TRACE][tmux:register] tmux_name=nt-0000abcd tool=claude cwd= "
                                     "launcher_app=None launcher_pid=None launcher_tty=None"});
}

TEST(TmuxLookup, FindsOnlyBoundNamesExactly) {
  Desk d;
  ASSERT_EQ(d.reg(kLauncherBody).status, 200);
  // Started after the registration, so that the route's register line isn't in it and the check
  // below can demand that lookups log nothing under http_tmux.
  log::Capture capture;
  auto r = d.lookup(kName);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The name is pending at this point but not bound, and lookup answers from bindings alone.
  EXPECT_EQ(r.body, R"({"found":false})");

  // The agent's first hook event binds the registration.
  test::run_awaitable(tmux::bind_hook_session(*d.bridge, *d.engine, "claude", "S1", kName, "/home/u/p"));
  ASSERT_TRUE(d.bridge->binding("S1"));
  EXPECT_EQ(d.lookup(kName).body, R"({"ai_session_id":"S1","found":true,"tool":"claude"})");
  // Near misses in case, a leading space, a trailing space and a missing last character: the name
  // is compared as it stands, neither trimmed nor folded nor matched by prefix.
  for (const char* other : {"NT-0000ABCD", " nt-0000abcd", "nt-0000abcd ", "nt-0000abc"})
    EXPECT_EQ(d.lookup(other).body, R"({"found":false})") << other;

  // Losing control of the session keeps its binding, so the lookup must answer exactly as before.
  test::run_awaitable(tmux::mark_uncontrollable(*d.bridge, "S1"));
  ASSERT_FALSE(d.bridge->binding("S1")->controllable);
  EXPECT_EQ(d.lookup(kName).body, R"({"ai_session_id":"S1","found":true,"tool":"claude"})");
  EXPECT_TRUE(capture.texts("http_tmux").empty());

  // Lookup reads its body by the same rules as register: missing, null, mistyped or repeated names
  // and trailing text are refused. The last row is the accepted counterpart, with an unknown
  // member that is ignored.
  struct Case {
    std::string body;
    int status;
  } refusals[] = {{R"({})", 400}, {R"({"tmux_name":null})", 400}, {R"({"tmux_name":1})", 400},
                  {R"({"tmux_name":"a","tmux_name":"a"})", 400}, {R"({"tmux_name":"a"} [])", 400},
                  {R"({"tmux_name":"nt-0000abcd","x":[1]})", 200}};
  for (const auto& c : refusals) EXPECT_EQ(d.post("/tmux/lookup", c.body).status, c.status) << c.body;
}
