/*
 * Saves and reads tool configs through the command functions, with a real store and a file in a
 * temporary folder. A successful save has to reach four places: the store's map, the file on disk,
 * the approval queue's callback and one change event. The fixture keeps all four in view, so the
 * failure tests can show that none of them moved. The store reads its file once while the fixture
 * is built, so a test that wants an existing file must write it first.
 */
#include <gtest/gtest.h>

#include "program/settings_commands.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/files.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::tools;
namespace fs = std::filesystem;

namespace {

// Takes the place of the approval queue's setter and keeps the calls in order, so a test can check
// both their content and their number. The callback captures this object's address, so the object
// must stay where it is while a callback is in use.
struct RecordingQueue {
  std::vector<std::pair<std::string, TimeoutAction>> calls;
  SetToolTimeoutAction fn() {
    return [this](std::string id, TimeoutAction a) { calls.emplace_back(std::move(id), a); };
  }
};

// Members are initialised in the order they are declared, so events and clock stand ahead of the
// app that is built from them. The second path, data_dir / "home", keeps the app's home inside the
// temporary folder too.
struct Fixture {
  explicit Fixture(fs::path data_dir)
      : app(events, clock, data_dir, data_dir / "home"),
        store(ToolConfigStore::load_at_start(tool_configs_path(data_dir))) {}

  Result<std::string> save(std::string_view args) { return program::save_tool_config(app, *store, queue.fn(), args); }
  std::string get() { return *program::get_tool_configs(*store); }

  RecordingEventSink events;
  ManualClock clock;
  app::AppHandle app;
  std::shared_ptr<ToolConfigStore> store;
  RecordingQueue queue;
};

// The object form of a config. Other tests use the array form of the same record, [seconds,
// action, [color, abbreviation]], which the parser accepts as well.
constexpr std::string_view kValidConfig =
    R"({"timeout_seconds":30,"timeout_action":"allow","display":{"color":"#112233","abbreviation":"AB"}})";

}  // namespace

TEST(ToolConfigCommands, GetWithoutFileAnswersTheDefaults) {
  test::TempDir dir;
  Fixture f(dir.path());
  const std::string reply = f.get();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the key order and claude's literal defaults; the comparison below covers the rest of the
  // reply.
  EXPECT_EQ(reply.rfind(R"({"tools":{"claude":{"timeout_seconds":10,"timeout_action":"deny",)"
                        R"("display":{"color":"#d97757","abbreviation":"CC"}},"cline":{)",
                        0),
            0u)
      << reply;
  EXPECT_EQ(reply, tool_configs_json(AllToolConfigs{default_tool_display()}));
  EXPECT_FALSE(fs::exists(tool_configs_path(dir.path())));  // reading writes nothing
}

TEST(ToolConfigCommands, SaveStoresTheKeyExactlyAsGiven) {
  test::TempDir dir;
  const fs::path data = dir.path() / "com.nimbet.desktop";
  fs::create_directories(data);
  // Written before the fixture loads the store. The entry is in array form under a tool name of
  // the test's choosing, to show that a later save keeps it.
  ASSERT_TRUE(files::write_atomic(tool_configs_path(data), R"({"tools":{"qwen":[7,"allow",["#000000","QW"]]}})"));
  Fixture f(data);

  // The config comes before the tool and an unknown key follows, so neither argument order nor
  // extra keys may matter. The capital C is the point of the test: the key must not be folded into
  // claude.
  auto reply = f.save(R"({"config":)" + std::string(kValidConfig) + R"(,"tool":"Claude","extra":1})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");

  // A second entry beside the canonical one; the canonical badge is unchanged.
  const auto got = nlohmann::json::parse(f.get());
  // The count takes in the defaults, the file's qwen entry and the new Claude entry. Had the save
  // been folded into claude, it would be 18.
  EXPECT_EQ(got["tools"].size(), 19u);
  EXPECT_EQ(got["tools"]["Claude"]["timeout_seconds"], 30);
  EXPECT_EQ(got["tools"]["Claude"]["display"]["abbreviation"], "AB");
  EXPECT_EQ(got["tools"]["claude"]["timeout_seconds"], 10);
  EXPECT_EQ(got["tools"]["qwen"]["display"]["abbreviation"], "QW");
  // Both spellings resolve to the canonical claude entry, so they give CC and not the AB just
  // saved under Claude.
  for (const char* name : {"Claude Code", "claude-code"}) EXPECT_EQ(f.store->abbreviation(name), "CC");
  EXPECT_EQ(f.store->abbreviation("qwen"), "QW");

  // The whole map is on disk, the foreign key included.
  const auto on_disk = load_tool_configs(tool_configs_path(data));
  // Reading the file back through the loader and comparing it with the live map shows that the
  // written form loses nothing.
  EXPECT_EQ(on_disk, f.store->snapshot());
  EXPECT_EQ(on_disk.tools.at("Claude").timeout_action, TimeoutAction::Allow);

  // One call, carrying the key as it was given rather than its canonical name.
  EXPECT_EQ(f.queue.calls, (std::vector<std::pair<std::string, TimeoutAction>>{{"Claude", TimeoutAction::Allow}}));
  const auto events = f.events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tool-config:changed");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[0].window, "");  // every window
}

TEST(ToolConfigCommands, ActionObjectFormIsStoredAsText) {
  test::TempDir dir;
  Fixture f(dir.path());
  // Here the action is an object with one key and a null value, which means the same as the plain
  // string. The timeout of 0 is a valid value and is stored as 0, not replaced by a default.
  ASSERT_TRUE(f.save(R"({"tool":"codex","config":[0,{"pass_to_client":null},["#10a37f","CX"]]})"));
  const std::string file = *files::read_file(tool_configs_path(dir.path()));
  // The spaces are part of the check: the file is indented by two per level, so the tool's fields
  // sit at six.
  EXPECT_NE(file.find("\"codex\": {\n      \"timeout_seconds\": 0,\n      \"timeout_action\": \"pass_to_client\","),
            std::string::npos);
  EXPECT_EQ(f.queue.calls.at(0).second, TimeoutAction::PassToClient);
}

// Every rejected argument answers the bridge's argument error and changes nothing.
TEST(ToolConfigCommands, RejectedArgumentsChangeNothing) {
  const std::string config_error = "invalid args `config` for command `save_tool_config`: ";
  const std::string tool_error = "invalid args `tool` for command `save_tool_config`: ";
  struct Case {
    std::string args;
    std::string error_start;
    std::string error_part;
  };
  // The tool name is valid in these cases, so the config is the one thing that can be refused.
  auto with_config = [](std::string_view rec) { return R"({"tool":"claude","config":)" + std::string(rec) + "}"; };
  // Near misses at the edges of the format. 18446744073709551616 is 2^64, one more than a u64
  // holds; "Deny" differs from a valid action only in case; the repeated timeout_action is refused
  // although both values agree, so the parser may not simply keep the last one. In the final case
  // both arguments are bad and config comes first in the text, yet tool is the one reported.
  const std::vector<Case> cases = {
      {with_config(R"([-1,"deny",["c","a"]])"), config_error, "expected u64"},
      {with_config(R"([1.5,"deny",["c","a"]])"), config_error, "floating point `1.5`"},
      {with_config(R"(["10","deny",["c","a"]])"), config_error, "string \"10\""},
      {with_config(R"([18446744073709551616,"deny",["c","a"]])"), config_error, "expected u64"},
      {with_config(R"([10,"passthrough",["c","a"]])"), config_error, "`deny`, `allow`, `pass_to_client`"},
      {with_config(R"([10,"Deny",["c","a"]])"), config_error, "`deny`, `allow`, `pass_to_client`"},
      {with_config(R"([10,{"deny":1},["c","a"]])"), config_error, "`deny`, `allow`, `pass_to_client`"},
      {with_config(R"([10,{"deny":null,"allow":null},["c","a"]])"), config_error, "`deny`, `allow`, `pass_to_client`"},
      {with_config(R"({"timeout_seconds":10,"timeout_action":"deny"})"), config_error, "missing field `display`"},
      {with_config(R"([10,"deny",[5,"a"]])"), config_error, "expected a string"},
      {with_config(R"({"timeout_seconds":1,"timeout_action":"deny","timeout_action":"deny","display":["c","a"]})"),
       config_error, "duplicate field `timeout_action`"},
      {with_config(R"([30,"allow"])"), config_error, "invalid length 2"},
      {with_config("null"), config_error, "invalid type: null"},
      {with_config("{}"), config_error, "missing field `timeout_seconds`"},
      {R"({"tool":"claude"})", config_error, "command save_tool_config missing required key config"},
      {R"({"config":[1,"deny",["c","a"]]})", tool_error, "command save_tool_config missing required key tool"},
      {R"({"tool":5,"config":[1,"deny",["c","a"]]})", tool_error, "invalid type: integer `5`, expected a string"},
      {R"({"tool":null,"config":[1,"deny",["c","a"]]})", tool_error, "invalid type: null"},
      // the first argument decides
      {R"({"config":[-1],"tool":7})", tool_error, "integer `7`"},
  };
  for (const auto& c : cases) {
    // A new folder and store for each case, so a change let through by one cannot hide in the next
    // one's starting state.
    test::TempDir dir;
    Fixture f(dir.path());
    const std::string before = f.get();
    auto reply = f.save(c.args);
    // Stops the test here if a case is accepted, since the lines below read the error of a failed
    // result.
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error().rfind(c.error_start, 0), 0u) << reply.error();
    EXPECT_NE(reply.error().find(c.error_part), std::string::npos) << reply.error();
    EXPECT_EQ(f.get(), before);
    EXPECT_FALSE(fs::exists(tool_configs_path(dir.path())));
    EXPECT_TRUE(f.queue.calls.empty());
    EXPECT_TRUE(f.events.events().empty());
  }
}

// The data folder's path is a regular file: the write fails with the system's reason and
// the command reports it instead of success.
TEST(ToolConfigCommands, FailedWriteIsReportedAndChangesNothing) {
  test::TempDir dir;
  const fs::path data = dir.path() / "not-a-folder";
  ASSERT_TRUE(files::write_atomic(data, "x"));
  Fixture f(data);
  const std::string before = f.get();

  auto reply = f.save(R"({"tool":"claude","config":)" + std::string(kValidConfig) + "}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("save " + tool_configs_path(data).string() + ": ", 0), 0u) << reply.error();
  EXPECT_NE(reply.error().find("Not a directory"), std::string::npos) << reply.error();
  // The live map must not run ahead of the disk: a config that could not be written is not shown,
  // announced or passed to the queue.
  EXPECT_EQ(f.get(), before);
  EXPECT_TRUE(f.events.events().empty());
  EXPECT_TRUE(f.queue.calls.empty());
  EXPECT_EQ(*files::read_file(data), "x");
}
