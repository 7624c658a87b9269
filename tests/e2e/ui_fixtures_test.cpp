// The web UI's unit tests answer from ui/tests/fixtures/commands.json. This keeps that file
// true to the real program: the replies of `nimbet --headless` must have the fixtures' keys
// and value types, so a change of a payload fails here instead of passing in the UI's tests.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";
const std::string kHook = std::string(NIMBET_BIN_DIR) + "/nimbet-hook";
const std::string kFixtures = std::string(NIMBET_SOURCE_DIR) + "/ui/tests/fixtures/commands.json";

std::string kind(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "boolean";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  return "object";
}

// Where `got` differs from `want` in keys or value types; array elements are held to the
// fixture's first element.
void shape_diff(const Json& want, const Json& got, const std::string& at, std::vector<std::string>& out) {
  if (kind(want) != kind(got)) {
    out.push_back(at + ": fixture has " + kind(want) + ", program sends " + kind(got));
    return;
  }
  if (want.is_object()) {
    for (const auto& [k, v] : want.items()) {
      if (!got.contains(k)) out.push_back(at + "." + k + ": missing in the program's reply");
      else shape_diff(v, got.at(k), at + "." + k, out);
    }
    for (const auto& [k, v] : got.items()) {
      if (!want.contains(k)) out.push_back(at + "." + k + ": not in the fixture");
    }
  } else if (want.is_array() && !want.empty()) {
    if (got.empty()) out.push_back(at + ": the program sent an empty array");
    for (std::size_t i = 0; i < got.size(); ++i) shape_diff(want.front(), got[i], at + "[" + std::to_string(i) + "]", out);
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class UiFixtures : public ::testing::Test {
 protected:
  Port7337Lock port_lock;
  TempDir home, data;
  std::unique_ptr<Child> nimbet;
  Json fixtures;
  int next_id = 1;

  void SetUp() override {
    std::ifstream in(kFixtures);
    ASSERT_TRUE(in) << kFixtures;
    std::stringstream ss;
    ss << in.rdbuf();
    fixtures = Json::parse(ss.str());
    nimbet = std::make_unique<Child>(ChildOptions{.argv = {kNimbet, "--headless"},
                                                  .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}, {"NT_DEBUG_LOG", ""}},
                                                  .env_unset = {"NT_SERVER_URL", "NIMBET_SERVER"},
                                                  .keep_stdin_open = true});
    ASSERT_TRUE(nimbet->wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet->err_so_far();
  }
  void TearDown() override {
    nimbet->signal(SIGTERM);
    EXPECT_EQ(nimbet->wait().exit_code, 0);
  }

  // One call line; the whole reply line, {"id", "ok"} or {"id", "error"}.
  Json reply_to(const std::string& cmd, const Json& args = Json::object()) {
    const int id = next_id++;
    nimbet->write_stdin(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    auto line = nimbet->wait_for_line(R"({"id":)" + std::to_string(id) + ",", 10s);
    if (!line) {
      ADD_FAILURE() << cmd << " gave no reply\n" << nimbet->out_so_far();
      return Json::object();
    }
    return Json::parse(*line);
  }

  // The reply's "ok" value, or null with the failure recorded.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    auto reply = reply_to(cmd, args);
    if (!reply.contains("ok")) ADD_FAILURE() << cmd << " failed: " << reply.dump();
    return reply.value("ok", Json());
  }

  void expect_shape(const std::string& name, const Json& got) {
    std::vector<std::string> diff;
    shape_diff(fixtures.at(name), got, name, diff);
    EXPECT_TRUE(diff.empty()) << joined(diff) << "reply: " << got.dump();
  }
};

}  // namespace

TEST_F(UiFixtures, RepliesHaveTheFixturesKeysAndTypes) {
  expect_shape("current_runtime_status", call("current_runtime_status"));
  expect_shape("get_tool_configs", call("get_tool_configs"));
  expect_shape("detect_tools", call("detect_tools"));
  expect_shape("cli_install_status", call("cli_install_status"));

  // One request waiting for a decision.
  Child hook({.argv = {kHook, "--source", "claude"},
              .env_set = {{"HOME", home.str()}, {"NIMBET_HOOK_LOG", home.str() + "/hook.log"}},
              .env_unset = {"NIMBET_SERVER"},
              .stdin_data = R"({"hook_event_name":"PermissionRequest","session_id":"S1","tool_name":"Bash",)"
                            R"("tool_input":{"command":"rm -rf build"},"tool_use_id":"tu-1","cwd":"/tmp/w"})"});
  auto change = nimbet->wait_for_line(R"("state":"approval")");
  ASSERT_TRUE(change) << nimbet->out_so_far();
  auto event = Json::parse(*change);
  ASSERT_EQ(event.value("event", ""), "state:change") << *change;
  expect_shape("state_change", event.at("payload"));

  auto waiting = [](const Json& s) { return s.is_object() && s.value("total", 0) > 0; };
  Json snapshot;
  for (int i = 0; i < 50 && !waiting(snapshot); ++i) {
    snapshot = call("approval_snapshot");
    if (!waiting(snapshot)) std::this_thread::sleep_for(100ms);
  }
  expect_shape("approval_snapshot", snapshot);

  auto history = call("log_read_history", {{"offset", 0}, {"count", 5}});
  EXPECT_FALSE(history.empty());
  expect_shape("log_read_history", history);

  call("approval_deny_all");
  EXPECT_EQ(hook.wait().exit_code, 0);
}

// The AI tools tab saves a card's whole entry at each change. The store takes it as the tab
// sends it, tells every window, and refuses a fraction of a second: the tab sends whole seconds.
TEST_F(UiFixtures, SaveToolConfigTakesTheAiToolsTabsEntry) {
  const Json entry = {{"timeout_seconds", 4000},
                      {"timeout_action", "pass_to_client"},
                      {"display", {{"color", "#c97bff"}, {"abbreviation", "Clau"}}}};
  EXPECT_EQ(call("save_tool_config", {{"tool", "claude"}, {"config", entry}}), Json());
  EXPECT_TRUE(nimbet->wait_for_line(R"("event":"tool-config:changed")")) << nimbet->out_so_far();
  EXPECT_EQ(call("get_tool_configs").at("tools").at("claude"), entry);

  Json fraction = entry;
  fraction["timeout_seconds"] = 2.5;
  auto refused = reply_to("save_tool_config", {{"tool", "claude"}, {"config", fraction}});
  EXPECT_TRUE(refused.value("error", "").starts_with("invalid args `config` for command `save_tool_config`")) << refused.dump();
  EXPECT_EQ(call("get_tool_configs").at("tools").at("claude").at("timeout_seconds"), 4000);
}

// The AI tools tab connects a tool and reads the list again: the row it finds by display name
// turns installed.
TEST_F(UiFixtures, ConnectingAToolShowsInTheNextDetection) {
  std::filesystem::create_directories(home.path() / ".claude");
  auto claude = [&] {
    for (const auto& row : call("detect_tools"))
      if (row.value("name", "") == "Claude Code") return row;
    return Json();
  };
  ASSERT_TRUE(claude().value("available", false)) << claude().dump();
  EXPECT_FALSE(claude().value("installed", true));
  EXPECT_TRUE(call("install_hook", {{"tool", "claude"}}).is_string());
  EXPECT_TRUE(claude().value("installed", false)) << claude().dump();
  EXPECT_TRUE(call("uninstall_hook", {{"tool", "claude"}}).is_string());
  EXPECT_FALSE(claude().value("installed", true));
}
