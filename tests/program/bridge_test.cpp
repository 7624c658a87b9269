/*
 * Drives the command bridge from outside: a command name and a JSON argument text go in, and the
 * tests check the reply, the thread it came on and what reached the event sink and the stores. A
 * written command list is parsed and compared with `command_table()`, so the two must change
 * together. Most tests build a `Fixture` and either keep the table's own bodies or put in others
 * with `set_body`, then send calls through `call`, which flattens a reply to one string. Bodies
 * that read shared state need it handed over with `app.manage` before the call.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "app/activity_log.h"
#include "program/app_setup.h"
#include "app/lib.h"
#include "program/command_table.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "tools/tool_config.h"

using namespace nimbet;
using namespace nimbet::app;
using namespace nimbet::program;

namespace {

// The command list as the web UI knows it: name | arguments | kind.
const char* kCommandList = R"(
`debug_frontend_log` | `msg`: text | sync
`current_runtime_status` | none | async
`request_single_window_focus_permission` | none | sync
`open_accessibility_settings` | none | sync
`log_read_history` | `offset`, `count`: unsigned 64-bit | async
`check_app_update` | none | async
`open_update_website` | `url`: optional text | async
`autostart_enabled` | none | sync
`autostart_set` | `enabled`: boolean | sync
`get_tool_stats` | `days`: unsigned 32-bit | async
`get_daily_stats` | `days`: unsigned 32-bit | async
`save_theme` | `mode`: text | sync
`save_pet_position` | `x`, `y`: number | sync
`get_pet_position` | none | sync
`save_pet_settings` | `bubbleLevel`: text; `showSourceBadge`: boolean; `singleWindowFocus`, `desktopPetHidden`: optional boolean | sync
`get_pet_settings` | none | sync
`save_panel_geometry` | `width`, `height`, `x`, `y`: number | sync
`pet_expand_for_menu` | `extraWidth`, `extraHeight`: unsigned 32-bit | sync
`pet_restore_size` | none | sync
`set_pet_hit_rects` | `rects`: structured (array of hit rectangles), `drawn`: optional structured (array of hit rectangles) | sync
`get_global_mouse_position` | none | sync
`pet_relinquish_focus` | none | sync
`open_panel` | none | async
`get_tool_configs` | none | async
`save_tool_config` | `tool`: text; `config`: structured (`ToolAdvancedConfig`) | async
`install_hook` | `tool`: text | sync
`uninstall_hook` | `tool`: text | sync
`detect_tools` | none | sync
`ensure_opencode_passthrough_rule` | `tool`: text | async
`ensure_kilo_passthrough_rule` | `tool`: text | async
`copy_diagnostic_bundle` | none | async
`open_log_directory` | none | async
`relay_status` | none | async
`approval_resolve` | `id`: text; `decision`: text | async
`approval_approve_all` | none | async
`approval_deny_all` | none | async
`approval_snapshot` | none | async
`account_login_request` | `target`: text; `retryCount`: optional unsigned 32-bit | async
`account_login_verify` | `target`, `code`: text | async
`account_bind_start` | none | async
`account_bind_poll` | none | async
`account_unbind` | none | async
`account_status` | none | async
`account_set_profile` | `nickname`: text | async
`account_upload_avatar` | `bytes`: structured (array of byte values); `contentType`: text | async
`avatar_cached_path` | `url`: text | async
`auth_phone_send_code` | `phone`: text | async
`auth_phone_verify` | `challengeId`, `code`: text | async
`auth_email_send_link` | `email`: text | async
`auth_email_verify` | `challengeId`, `token`: text | async
`auth_apple` | `identityToken`: text | async
`auth_user` | none | async
`auth_state` | none | async
`auth_logout` | none | async
`ble_scan` | `duration`: unsigned 64-bit | async
`ble_connect` | none | async
`ble_connect_device` | `deviceId`: text | async
`ble_disconnect` | none | async
`ble_status` | none | async
`ble_saved_devices` | none | async
`ble_forget_device` | `address`: text | async
`ble_set_auto_connect` | `address`: text; `enabled`: boolean | async
`pair_status` | none | async
`pair_submit_code` | `code`: text | async
`pair_cancel` | none | async
`zededu_list` | none | async
`zededu_get` | `id`: text | async
`zededu_get_active` | none | async
`zededu_set_active` | `id`: text | async
`zededu_uninstall` | `id`: text | async
`zededu_spritesheet_url` | `id`: text | async
`zededu_install` | `url`: text | async
`launch_tool_for_project` | `tool`: text | async
`focus_terminal` | `source`, `sessionId`: optional text | async
`focus_terminal_by_pid` | `pid`: unsigned 32-bit | async
`list_active_terminals` | none | sync
`single_window_focus_status` | none | sync
`apply_tmux_config` | none | sync
`cli_install_status` | none | sync
`install_cli_to_path` | none | sync
`uninstall_cli_from_path` | none | sync
)";

// Worker threads around one `io_context`. The guard counts as outstanding work, so `run()` does
// not return while the queue is empty. The threads use `io`, so `io` has to be declared before
// them.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  // Several threads by default, so that one blocked task does not hold up the others.
  explicit Runtime(int n = 3) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  // `stop()` makes `run()` return even when handlers are still queued, so a test that leaves work
  // behind can still end. The join has to come last: destroying a `std::thread` that is still
  // joinable terminates the process.
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Member order is construction order: `app` is built from `dir`, `clock` and `events`, and
// `bridge` from `app`. Destruction runs backwards, so the worker threads are joined while `app`,
// the event sink and the temporary directory still exist.
struct Fixture {
  test::TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  AppHandle app{events, clock, dir.path() / "data", dir.path() / ".nimbet"};
  Runtime runtime;
  CommandBridge bridge{app, program::command_table()};
  // Gives the app its `io_context` before a test can send a command; the workers are already
  // running by then.
  Fixture() { app.set_runtime(runtime.io); }
};

// "ok:<json>" or "err:<text>", for compact tables.
std::string call(CommandBridge& b, std::string_view cmd, std::string_view args) {
  // Async commands come through here too, and callers use the returned string at once, so the
  // reply has to be in by the time this returns. A failed call yields its error text unchanged
  // after "err:".
  auto r = call_command(b, cmd, args);
  return r ? "ok:" + *r : "err:" + r.error();
}

// A body that answers with what it received, to see the decoded arguments.
Reply echo_args(Invocation& inv) {
  // The ordered variant keeps insertion order, so the echo lists arguments in table order whatever
  // order they were sent in. Expected strings rely on it: `offset` comes before `count`, which a
  // sorting JSON object would turn round.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const CommandSpec* spec = nullptr;
  // `spec` is used below without a null check, so this body may be installed just for commands
  // whose names are in `command_table()`.
  for (const auto& c : command_table())
    if (c.name == inv.cmd) spec = &c;
  for (const auto& a : spec->args) {
    // Has to come before the typed reads: an optional argument that was absent or null has no
    // value to read, and the marker text makes that visible in the reply.
    if (!inv.args.given(a.key)) {
      j[std::string(a.key)] = "not given";
      continue;
    }
    // Required and optional kinds share a read, since the check above has settled whether there is
    // a value. A new `ArgKind` needs a case here; without one its key would be missing from the
    // echo.
    switch (a.kind) {
      case ArgKind::Text: case ArgKind::OptText: j[std::string(a.key)] = inv.args.text(a.key); break;
      case ArgKind::Bool: case ArgKind::OptBool: j[std::string(a.key)] = inv.args.boolean(a.key); break;
      case ArgKind::Number: j[std::string(a.key)] = inv.args.number(a.key); break;
      case ArgKind::U32: case ArgKind::OptU32: j[std::string(a.key)] = inv.args.u32(a.key); break;
      case ArgKind::U64: j[std::string(a.key)] = inv.args.u64(a.key); break;
      case ArgKind::Structured: case ArgKind::OptStructured: j[std::string(a.key)] = inv.args.structured(a.key); break;
    }
  }
  return reply_json(j);
}

// Maps the wording of the command list to an `ArgKind`. Plain kinds must match exactly. The
// structured ones match by prefix, since the text taken from the list can carry more after the
// word. `rfind(..., 0)` looks at position 0 alone, so "optional structured" is not caught by the
// "structured" test.
ArgKind kind_of(std::string k) {
  if (k == "text") return ArgKind::Text;
  if (k == "optional text") return ArgKind::OptText;
  if (k == "boolean") return ArgKind::Bool;
  if (k == "optional boolean") return ArgKind::OptBool;
  if (k == "number") return ArgKind::Number;
  if (k == "unsigned 32-bit") return ArgKind::U32;
  if (k == "optional unsigned 32-bit") return ArgKind::OptU32;
  if (k == "unsigned 64-bit") return ArgKind::U64;
  if (k.rfind("structured", 0) == 0) return ArgKind::Structured;
  if (k.rfind("optional structured", 0) == 0) return ArgKind::OptStructured;
  // Records a failure but goes on, so one run can report several unknown kinds; the `Text`
  // returned is just a filler.
  ADD_FAILURE() << "unknown kind " << k;
  return ArgKind::Text;
}

}  // namespace

// The comparison goes by position, so the order of commands and of their arguments counts as well
// as the content. Adding a command means a row at the same place in the list and new totals below.
TEST(Bridge, KnowsExactlyTheCommandListWithItsArgumentsAndKinds) {
  struct Expected {
    std::string name;
    Exec exec;
    std::vector<std::pair<std::string, ArgKind>> args;
  };
  std::vector<Expected> expected;
  std::istringstream in(kCommandList);
  std::string line;
  // The whole line has to fit: a name of lower-case letters and underscores, the argument cell,
  // then the kind of execution. A name with a digit would be refused.
  const std::regex row(R"(^`([a-z_]+)` \| (.*) \| (sync|async)$)");
  // One group is a run of quoted keys that share a kind. The kind's characters exclude commas and
  // semicolons, so it ends at the separator before the next group. Blanks are allowed, which is
  // why a structured kind can be captured with the blank before its parenthesis.
  const std::regex group(R"(((?:`[A-Za-z]+`(?:, )?)+): ([a-z0-9 -]+(?: \([^)]*\))?))");
  const std::regex key(R"(`([A-Za-z]+)`)");
  while (std::getline(in, line)) {
    // The raw string opens with a newline, so the first line read is empty.
    if (line.empty()) continue;
    std::smatch m;
    // Stops at a row the pattern cannot read, instead of leaving it out and shifting the later
    // ones.
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    // The pattern admits just two words in the third group, so what is not "sync" is "async".
    Expected e{m[1], m[3] == "sync" ? Exec::Sync : Exec::Async, {}};
    // Regex iterators point into the string they search, so the cell is copied to a named string
    // that outlives the loop. A cell reading "none" has no quoted key, gives no match and leaves
    // the arguments empty.
    const std::string args = m[2];
    for (std::sregex_iterator g(args.begin(), args.end(), group), end; g != end; ++g) {
      const std::string keys = (*g)[1];
      // Each key in the group gets the group's kind: "`x`, `y`: number" adds x and y, both
      // `Number`. The default-constructed `end` from the outer loop marks the end here too.
      for (std::sregex_iterator k(keys.begin(), keys.end(), key); k != end; ++k) {
        e.args.emplace_back((*k)[1], kind_of((*g)[2]));
      }
    }
    expected.push_back(std::move(e));
  }
  // Checks the parsing itself, since an empty list would otherwise agree with an empty table.
  ASSERT_EQ(expected.size(), 81u);
  int sync = 0;
  const auto& table = command_table();
  // Fatal, because the loop below indexes `expected` with positions taken from the table.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].exec, expected[i].exec) << expected[i].name;
    ASSERT_EQ(table[i].args.size(), expected[i].args.size()) << expected[i].name;
    for (std::size_t a = 0; a < table[i].args.size(); ++a) {
      EXPECT_EQ(table[i].args[a].key, expected[i].args[a].first) << expected[i].name;
      EXPECT_EQ(table[i].args[a].kind, expected[i].args[a].second) << expected[i].name;
    }
    // The comparison adds 0 or 1, which leaves 25 sync commands and 56 async ones out of 81.
    sync += table[i].exec == Exec::Sync;
  }
  EXPECT_EQ(sync, 25);
}

TEST(Bridge, UnknownNamesAreNotFoundWithTheNameAsSent) {
  Fixture f;
  // Near misses of one real name: case, blanks before and after, one letter short, one too many, a
  // prefix, and nothing at all. The arguments are valid for the real command, so the name alone
  // makes the call fail.
  for (const char* name : {"Get_tool_stats", "get_tool_stats ", " get_tool_stats", "get_tool_stat", "get_tool_statsx",
                           "GET_TOOL_STATS", "", "tauri_get_tool_stats"}) {
    bool answered = false;
    // An unknown name is reported by the return value and the callback stays unused. The "not
    // found" text shows up through `call`; for the empty name it has two blanks in a row.
    EXPECT_FALSE(f.bridge.invoke_handler(name, R"({"days":1})", [&](Reply) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    EXPECT_EQ(call(f.bridge, name, R"({"days":1})"), std::string("err:Command ") + name + " not found");
  }
}

TEST(Bridge, ArgumentKindsAcceptAndReject) {
  Fixture f;
  // With the echo in place of the real bodies, a reply shows the decoded arguments and no command
  // has its usual effect. Errors in the cases below therefore come from the argument check.
  for (const auto& c : command_table()) f.bridge.set_body(c.name, PlainBody(echo_args));
  // The limits sit at the edges: 4294967295 is the largest u32 and 4294967296 is refused, while
  // 18446744073709551615 is the largest u64. One more than that is still a valid `number`, as it
  // becomes a double, and a whole number such as 3 is echoed as 3.0. For u32 the written form
  // counts, so 7.0 is refused although it has no fraction.
  struct Case {
    const char* cmd;
    const char* args;
    const char* want;
  } cases[] = {
      // text
      {"debug_frontend_log", R"({"msg":"hi"})", R"(ok:{"msg":"hi"})"},
      {"debug_frontend_log", R"({"msg":""})", R"(ok:{"msg":""})"},
      {"debug_frontend_log", R"({"msg":null})",
       "err:invalid args `msg` for command `debug_frontend_log`: invalid type: null, expected a string"},
      {"debug_frontend_log", R"({"msg":5})",
       "err:invalid args `msg` for command `debug_frontend_log`: invalid type: integer `5`, expected a string"},
      {"debug_frontend_log", R"({"msg":["a"]})",
       "err:invalid args `msg` for command `debug_frontend_log`: invalid type: sequence, expected a string"},
      // optional text: null and absent are not given; an extra key is ignored
      {"open_update_website", R"({})", R"(ok:{"url":"not given"})"},
      {"open_update_website", R"({"url":null,"x":1})", R"(ok:{"url":"not given"})"},
      {"open_update_website", R"({"url":"https://a"})", R"(ok:{"url":"https://a"})"},
      {"open_update_website", R"({"url":false})",
       "err:invalid args `url` for command `open_update_website`: invalid type: boolean `false`, expected a string"},
      // boolean
      {"autostart_set", R"({"enabled":true})", R"(ok:{"enabled":true})"},
      {"autostart_set", R"({})",
       "err:invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled"},
      {"autostart_set", R"({"enabled":"true"})",
       "err:invalid args `enabled` for command `autostart_set`: invalid type: string \"true\", expected a boolean"},
      {"autostart_set", R"({"enabled":1})",
       "err:invalid args `enabled` for command `autostart_set`: invalid type: integer `1`, expected a boolean"},
      // optional booleans: absent and null are not given
      {"save_pet_settings", R"({"bubbleLevel":"all","showSourceBadge":false,"desktopPetHidden":null})",
       R"(ok:{"bubbleLevel":"all","showSourceBadge":false,"singleWindowFocus":"not given","desktopPetHidden":"not given"})"},
      {"save_pet_settings", R"({"bubbleLevel":"all","showSourceBadge":true,"singleWindowFocus":false,"desktopPetHidden":true})",
       R"(ok:{"bubbleLevel":"all","showSourceBadge":true,"singleWindowFocus":false,"desktopPetHidden":true})"},
      {"save_pet_settings", R"({"bubbleLevel":"all","showSourceBadge":true,"singleWindowFocus":"no"})",
       "err:invalid args `singleWindowFocus` for command `save_pet_settings`: invalid type: string \"no\", expected a "
       "boolean"},
      // number
      {"save_pet_position", R"({"x":-12.5,"y":3})", R"(ok:{"x":-12.5,"y":3.0})"},
      {"save_pet_position", R"({"x":1e3,"y":18446744073709551616})", R"(ok:{"x":1000.0,"y":1.8446744073709552e+19})"},
      {"save_pet_position", R"({"x":"1","y":2})",
       "err:invalid args `x` for command `save_pet_position`: invalid type: string \"1\", expected f64"},
      // unsigned 32-bit
      {"get_tool_stats", R"({"days":0})", R"(ok:{"days":0})"},
      {"get_tool_stats", R"({"days":4294967295})", R"(ok:{"days":4294967295})"},
      {"get_tool_stats", R"({"days":1.5})",
       "err:invalid args `days` for command `get_tool_stats`: invalid type: floating point `1.5`, expected u32"},
      {"get_tool_stats", R"({"days":7.0})",
       "err:invalid args `days` for command `get_tool_stats`: invalid type: floating point `7.0`, expected u32"},
      {"get_tool_stats", R"({"days":-1})",
       "err:invalid args `days` for command `get_tool_stats`: invalid value: integer `-1`, expected u32"},
      {"get_tool_stats", R"({"days":4294967296})",
       "err:invalid args `days` for command `get_tool_stats`: invalid value: integer `4294967296`, expected u32"},
      {"get_tool_stats", R"({"days":"7"})",
       "err:invalid args `days` for command `get_tool_stats`: invalid type: string \"7\", expected u32"},
      {"get_tool_stats", R"({"days":{}})",
       "err:invalid args `days` for command `get_tool_stats`: invalid type: map, expected u32"},
      // optional unsigned 32-bit
      {"account_login_request", R"({"target":"a@b.c"})", R"(ok:{"target":"a@b.c","retryCount":"not given"})"},
      {"account_login_request", R"({"target":"a@b.c","retryCount":2})", R"(ok:{"target":"a@b.c","retryCount":2})"},
      {"account_login_request", R"({"target":"a@b.c","retryCount":-2})",
       "err:invalid args `retryCount` for command `account_login_request`: invalid value: integer `-2`, expected u32"},
      // unsigned 64-bit
      {"log_read_history", R"({"offset":18446744073709551615,"count":0})",
       R"(ok:{"offset":18446744073709551615,"count":0})"},
      {"log_read_history", R"({"offset":0,"count":-5})",
       "err:invalid args `count` for command `log_read_history`: invalid value: integer `-5`, expected u64"},
      // structured
      {"set_pet_hit_rects", R"({"rects":[[0,0,1.5,2]]})", R"(ok:{"rects":[[0.0,0.0,1.5,2.0]],"drawn":"not given"})"},
      {"set_pet_hit_rects", R"({"rects":[],"drawn":[[1,2,3,4]]})", R"(ok:{"rects":[],"drawn":[[1.0,2.0,3.0,4.0]]})"},
      {"set_pet_hit_rects", R"({"rects":[],"drawn":[[1,2,3]]})",
       "err:invalid args `drawn` for command `set_pet_hit_rects`: rectangle 0: expected an array of four or five numbers"},
      {"set_pet_hit_rects", R"({"rects":[{"x":1}]})",
       "err:invalid args `rects` for command `set_pet_hit_rects`: rectangle 0: expected an array of four numbers"},
      {"set_pet_hit_rects", R"({})",
       "err:invalid args `rects` for command `set_pet_hit_rects`: command set_pet_hit_rects missing required key rects"},
      // the first failing argument decides
      {"pet_expand_for_menu", R"({"extraWidth":-1})",
       "err:invalid args `extraWidth` for command `pet_expand_for_menu`: invalid value: integer `-1`, expected u32"},
      {"pet_expand_for_menu", R"({"extraWidth":1})",
       "err:invalid args `extraHeight` for command `pet_expand_for_menu`: command pet_expand_for_menu missing required "
       "key extraHeight"},
      // a key given twice: the last wins; arguments that are no object carry no keys
      {"get_tool_stats", R"({"days":"x","days":3})", R"(ok:{"days":3})"},
      {"get_tool_stats", R"([7])",
       "err:invalid args `days` for command `get_tool_stats`: command get_tool_stats missing required key days"},
      {"open_panel", R"({"x":1})", "ok:{}"},
      {"open_panel", "", "ok:{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(f.bridge, c.cmd, c.args), c.want) << c.cmd << " " << c.args;
  // The text breaks off after the colon. Just the start of the message is compared, so the JSON
  // parser's own wording can change.
  EXPECT_EQ(call(f.bridge, "get_tool_stats", R"({"days":)").rfind("err:arguments are not JSON: ", 0), 0u);
}

TEST(Bridge, NoBodyRunsOnAnArgumentErrorAndAsyncErrorsComeFromTheTask) {
  Fixture f;
  // Atomic, since the body of an async command would run on a worker while the test thread reads
  // the count.
  std::atomic<int> runs{0};
  f.bridge.set_body("get_tool_stats", PlainBody([&](Invocation&) -> Reply {
                      ++runs;
                      return reply_null();
                    }));
  f.bridge.set_body("autostart_set", PlainBody([&](Invocation&) -> Reply {
                      ++runs;
                      return reply_null();
                    }));
  // Carries the replying thread's id to the test thread and doubles as the wait for the reply.
  std::promise<std::thread::id> replied_on;
  // The return value says that the command is known, not that it worked: the value 1.5 for `days`
  // is refused, yet this is true and the error arrives through the callback.
  ASSERT_TRUE(f.bridge.invoke_handler("get_tool_stats", R"({"days":1.5})", [&](Reply r) {
    EXPECT_FALSE(r.has_value());
    replied_on.set_value(std::this_thread::get_id());
  }));
  // `get()` blocks until the callback has run, so the locals it refers to are still alive then. A
  // different id shows that the error was not delivered on the calling thread.
  EXPECT_NE(replied_on.get_future().get(), std::this_thread::get_id());
  // A sync command answers before invoke_handler returns, on the calling thread.
  std::optional<Reply> sync_reply;
  ASSERT_TRUE(f.bridge.invoke_handler("autostart_set", "{}", [&](Reply r) { sync_reply = std::move(r); }));
  ASSERT_TRUE(sync_reply.has_value());
  EXPECT_FALSE(sync_reply->has_value());
  // Read after both replies are in, so a body that had run before its reply would have been
  // counted.
  EXPECT_EQ(runs.load(), 0);
}

TEST(Bridge, EveryCommandHasABodyAndABodylessEntryAnswersNotAvailable) {
  // A body comes in two forms, one that returns its reply and one that gets a callback to answer
  // later; either will do.
  for (const auto& c : command_table()) EXPECT_TRUE(c.body.plain || c.body.deferred) << c.name;
  Fixture f;
  // An entry without a body still checks its arguments first.
  CommandBridge later(f.app, {CommandSpec{"later", Exec::Async, {{"id", ArgKind::Text}}, {}}});
  EXPECT_EQ(call(later, "later", R"({"id":"p"})"), "err:command later is not available yet");
  EXPECT_EQ(call(later, "later", "{}"),
            "err:invalid args `id` for command `later`: command later missing required key id");
}

// The body keeps each callback instead of answering, which holds eight calls open together. The
// test then answers them itself and checks that no reply went to the wrong caller.
TEST(Bridge, ConcurrentAsyncCallsEachGetTheirOwnReplyInAnyOrder) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, ReplyFn>> pending;
  // Runs on the workers, so `mu` guards `pending`. The value of `days` is stored beside the
  // callback, as it tells later which call the callback belongs to.
  f.bridge.set_body("get_tool_stats", DeferredBody([&](std::shared_ptr<Invocation> inv, ReplyFn done) {
                      std::lock_guard lk(mu);
                      pending.emplace_back(inv->args.u32("days"), std::move(done));
                      cv.notify_all();
                    }));
  constexpr int kCalls = 8;
  // One list per call, so a second answer would show up as a size of 2 instead of overwriting the
  // first.
  std::vector<std::vector<std::string>> replies(kCalls);
  std::atomic<int> answered{0};
  for (int i = 0; i < kCalls; ++i) {
    // `i` is captured by value because the loop moves on before the reply comes; the shared state
    // is captured by reference.
    call_command_async(f.bridge, "get_tool_stats", "{\"days\":" + std::to_string(i) + "}", [&, i](Reply r) {
      std::lock_guard lk(mu);
      replies[i].push_back(r ? *r : "error");
      ++answered;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    // The predicate also covers calls that arrived before the wait began. The time limit turns a
    // call that never reaches its body into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return pending.size() == kCalls; }));
  }
  // With the callbacks all parked, a reply at this point could not have come from the body.
  EXPECT_EQ(answered.load(), 0);
  // Finish in reverse order of arrival; the second answer of each call is ignored.
  std::sort(pending.begin(), pending.end(), [](auto& a, auto& b) { return a.first > b.first; });
  // `mu` must not be held here, because the reply callback locks it and a `std::mutex` cannot be
  // locked twice by one thread. The checks below read `replies` without waiting, so they count on
  // `done` having delivered before it returns.
  for (auto& [days, done] : pending) {
    done(reply_json(nlohmann::json{{"days", days}}));
    done(reply_null());
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(replies[i].size(), 1u) << i;
    EXPECT_EQ(replies[i][0], "{\"days\":" + std::to_string(i) + "}");
  }
}

TEST(Bridge, ACallDroppedUnansweredStillGetsOneReply) {
  Fixture f;
  // The body lets go of its callback without using it. The loss has to produce an error reply, as
  // `call` would otherwise wait for an answer that never comes.
  f.bridge.set_body("ble_scan", DeferredBody([](std::shared_ptr<Invocation>, ReplyFn) {}));
  EXPECT_EQ(call(f.bridge, "ble_scan", R"({"duration":5})"), "err:command ble_scan was dropped before it answered");
  // An exception thrown by a body becomes an error reply that carries its `what()` text, here
  // "boom".
  f.bridge.set_body("ble_status", PlainBody([](Invocation&) -> Reply { throw std::runtime_error("boom"); }));
  EXPECT_EQ(call(f.bridge, "ble_status", "{}"), "err:command ble_status failed: boom");
}

// Uses the table's own bodies. One frontend message is followed to three places: the diagnostic
// log with a "[FRONTEND] " prefix, the activity store with the bare text, and a `log:entry` event
// for the panel window.
TEST(Bridge, OwnBodies) {
  Fixture f;
  // The store has to be managed before the first call, since the body's entry is read back from
  // this same object below.
  auto store = open_log_store(f.app.data_dir());
  f.app.manage(store);
  {
    log::Capture cap;
    EXPECT_EQ(call(f.bridge, "debug_frontend_log", R"({"msg":"hi"})"), "ok:null");
    EXPECT_EQ(cap.texts("app_lib"), std::vector<std::string>{"[FRONTEND] hi"});
    ASSERT_EQ(cap.entries().size(), 1u);
    EXPECT_EQ(cap.entries()[0].level, spdlog::level::info);
  }
  auto entries = read_log_history(*store, 0, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].source, "frontend");
  EXPECT_EQ(entries[0].message, "hi");
  auto ev = f.events.named("log:entry");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].window, "panel");
  EXPECT_EQ(ev[0].json()["message"], "hi");

  // With the diagnostic logger above info, no diagnostic line, still the activity entry.
  {
    auto logger = log::get("app_lib");
    // Kept so the end of the block can put it back; otherwise later tests that expect info lines
    // from this logger could find them filtered out.
    const auto old = logger->level();
    logger->set_level(spdlog::level::warn);
    log::Capture cap;
    // Set again once the capture exists, so that warn is in force whatever setting up the capture
    // did to the level.
    logger->set_level(spdlog::level::warn);
    EXPECT_EQ(call(f.bridge, "debug_frontend_log", R"({"msg":"quiet"})"), "ok:null");
    EXPECT_TRUE(cap.texts("app_lib").empty());
    logger->set_level(old);
  }
  // "hi" and "quiet": the activity entry is written even when the log level filters out the
  // diagnostic line.
  EXPECT_EQ(read_log_history(*store, 0, 10).size(), 2u);

  // Drops the events of the two messages, so the emptiness check below covers just the next two
  // commands.
  f.events.clear();
  // Both commands answer false and leave no trace: no event, and the store stays at two entries.
  // The stray `x` is ignored by a command that takes no arguments.
  EXPECT_EQ(call(f.bridge, "request_single_window_focus_permission", "{}"), "ok:false");
  EXPECT_EQ(call(f.bridge, "open_accessibility_settings", R"({"x":1})"), "ok:false");
  EXPECT_TRUE(f.events.events().empty());
  EXPECT_EQ(read_log_history(*store, 0, 10).size(), 2u);
}

TEST(Bridge, LogReadHistoryReadsTheStore) {
  Fixture f;
  auto store = open_log_store(f.app.data_dir());
  // The store is open but not yet managed, so the same call that works further down ends in an
  // error reply here.
  EXPECT_EQ(call(f.bridge, "log_read_history", R"({"offset":0,"count":5})"),
            "err:state not managed for field `store` on command `log_read_history`. You must call `.manage()` before "
            "using this command");
  f.app.manage(store);
  EXPECT_EQ(call(f.bridge, "log_read_history", R"({"offset":0,"count":5})"), "ok:[]");
  // Adds t1, t2 and t3 in that order. Offset 1 skips t1 and count 1 stops after t2, so history is
  // read from the oldest entry on.
  for (int i = 1; i <= 3; ++i) append_log_entry(*store, {"t" + std::to_string(i), "info", "hook", "m" + std::to_string(i)});
  EXPECT_EQ(call(f.bridge, "log_read_history", R"({"offset":1,"count":1})"),
            R"(ok:[{"timestamp":"t2","level":"info","source":"hook","message":"m2"}])");
}

TEST(Bridge, ToolConfigCommandsReachTheStoreAndTheQueue) {
  Fixture f;
  auto store = tools::ToolConfigStore::load_at_start(tools::tool_configs_path(f.app.data_dir()));
  auto queue = std::make_shared<permission::SharedApprovalQueue>(f.clock, permission::ApprovalSettings::defaults());
  // Links the two objects: the store is given a setter made from the queue, through which it can
  // pass timeout actions on. This is done before a command can save a config.
  store->copy_timeout_actions(queue_timeout_action_setter(queue));
  f.app.manage(store);
  f.app.manage(queue);
  // -1 is refused while the config is being decoded, so nothing is saved. The start of the message
  // is enough here; the rest depends on the decoder.
  EXPECT_EQ(call(f.bridge, "save_tool_config", R"({"tool":"Claude","config":{"timeout_seconds":-1}})")
                .rfind("err:invalid args `config` for command `save_tool_config`: ", 0),
            0u);
  EXPECT_EQ(call(f.bridge, "save_tool_config",
                 R"({"tool":"Claude","config":{"timeout_seconds":30,"timeout_action":"allow","display":{"color":"#112233","abbreviation":"AB"}}})"),
            "ok:null");
  // Two saves were sent but one event is expected, so the refused one must not announce a change.
  EXPECT_EQ(f.events.named("tool-config:changed").size(), 1u);
  // Searched as a substring, so other tools in the reply do not matter, though the order of the
  // fields inside the Claude entry does.
  const std::string all = call(f.bridge, "get_tool_configs", "{}");
  EXPECT_NE(all.find(R"("Claude":{"timeout_seconds":30,"timeout_action":"allow","display":{"color":"#112233","abbreviation":"AB"}})"),
            std::string::npos)
      << all;
}
