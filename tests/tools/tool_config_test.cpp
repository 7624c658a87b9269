/*
 * Pins down how tool names, timeouts and the tool_configs.json format behave, down to the bytes
 * written and the wording of parse errors. Names pass through canonical_tool_id before a badge is
 * looked up, while configs stay under the key they were saved with. Reading lays the file's
 * entries over the defaults from the tool table, and one bad record discards the whole file, not
 * just that entry. Saving writes the merged set back, so unknown tools and extreme values must
 * survive the round trip.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fakes/temp_dir.h"
#include "tools/tool_config.h"
#include "tools/tool_profiles.h"

using namespace nimbet;
using namespace nimbet::tools;

namespace {

// The defaults' file, written out from the tool table.
constexpr std::string_view kDefaultsFile = R"json({
  "tools": {
    "claude": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#d97757",
        "abbreviation": "CC"
      }
    },
    "cline": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#3b82f6",
        "abbreviation": "CL"
      }
    },
    "codebuddy": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#00b4d8",
        "abbreviation": "CB"
      }
    },
    "codex": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#10a37f",
        "abbreviation": "CX"
      }
    },
    "copilot": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#1f6feb",
        "abbreviation": "CP"
      }
    },
    "cursor": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#7c8aff",
        "abbreviation": "CR"
      }
    },
    "gemini": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#4285f4",
        "abbreviation": "GM"
      }
    },
    "hermes": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#d4925a",
        "abbreviation": "HM"
      }
    },
    "kilo": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#6d5efc",
        "abbreviation": "KC"
      }
    },
    "kimi": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#00c9a7",
        "abbreviation": "KM"
      }
    },
    "kiro": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#ff6b35",
        "abbreviation": "KR"
      }
    },
    "openclaw": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#5b6cff",
        "abbreviation": "OW"
      }
    },
    "opencode": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#f59e0b",
        "abbreviation": "OC"
      }
    },
    "pi": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#16a34a",
        "abbreviation": "PI"
      }
    },
    "qoder": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#7950f2",
        "abbreviation": "QD"
      }
    },
    "reasonix": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#2563eb",
        "abbreviation": "RX"
      }
    },
    "workbuddy": {
      "timeout_seconds": 10,
      "timeout_action": "deny",
      "display": {
        "color": "#22c55e",
        "abbreviation": "WB"
      }
    }
  }
})json";

ToolAdvancedConfig cfg(uint64_t secs, TimeoutAction action, std::string color, std::string abbr) {
  return ToolAdvancedConfig{secs, action, {std::move(color), std::move(abbr)}};
}

// Pastes the record in unescaped and unchecked, so a case can also pass text that is no valid
// record.
std::string file_with_claude(std::string_view record) {
  return R"({"tools":{"claude":)" + std::string(record) + "}}";
}

}  // namespace

TEST(CanonicalToolId, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-code", "claude"}, {"Claude Code", "claude"}, {"CLAUDE", "claude"}, {"my claude wrapper", "claude"},
      {"Kilo Code", "kilo"}, {"kilocode", "kilo"}, {"kilo-opencode", "kilo"}, {"OpenCode", "opencode"},
      {"Pi Agent", "pi"}, {"PI", "pi"}, {"pi", "pi"}, {"copilot", "copilot"}, {"Cursor Agent", "cursor"},
      {"pipeline", "pipeline"}, {"qwen", "qwen"}, {"", ""}, {"\u212Airo", "kiro"}, {"\u0130X", "i\u0307x"},
      // Test order decides: the first word found wins, wherever it stands.
      {"codex-claude", "claude"}, {"gemini copilot", "gemini"}, {"OpenClaw", "openclaw"}, {"hermes-agent", "hermes"},
      {"HERMÈS", "hermès"}, {"pi agentic", "pi"}, {"api", "api"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical_tool_id(in), want) << in;
}

TEST(ToolConfig, TimeoutActionsAndEffectiveTimeout) {
  // An action has two spellings: the file says pass_to_client, while "passthrough" is the behavior
  // name and must not parse. Matching is also case-sensitive.
  EXPECT_EQ(parse_timeout_action("pass_to_client"), TimeoutAction::PassToClient);
  for (const char* bad : {"passthrough", "Deny", ""}) EXPECT_FALSE(parse_timeout_action(bad)) << bad;
  EXPECT_EQ(timeout_action_behavior(TimeoutAction::PassToClient), "passthrough");
  // Values up to 590 pass unchanged, 0 included, and larger ones are cut, so 591 gives 590. The
  // largest 64-bit value would expose arithmetic that wraps around.
  for (auto [in, want] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 0}, {10, 10}, {590, 590}, {591, 590}, {600, 590}, {18446744073709551615ULL, 590}})
    EXPECT_EQ(effective_timeout(in), want);
}

TEST(ToolConfig, BadgeLookupGoesThroughTheCanonicalId) {
  AllToolConfigs c{default_tool_display()};
  c.tools["Claude"] = cfg(30, TimeoutAction::Allow, "#000000", "XX");  // saved under the name as given
  // All three names become "claude", so the lookup lands on the default entry and not on the
  // "Claude" one with XX.
  for (const char* name : {"Claude Code", "claude-code", "CLAUDE"}) {
    EXPECT_EQ(tool_display_abbreviation(c, name), "CC") << name;
  }
  EXPECT_EQ(tool_display_abbreviation(c, "Kilo Code"), "KC");
  EXPECT_EQ(tool_display_abbreviation(c, "qwen"), "");
}

TEST(ToolConfig, DefaultsFollowTheToolTable) {
  const auto d = default_tool_display();
  ASSERT_EQ(d.size(), 17u);
  // at() throws when a table id has no default. The loop would not notice an extra entry, which is
  // why the size is checked first.
  for (const ToolInfo& t : tool_table()) {
    const auto& c = d.at(std::string(t.id));
    EXPECT_EQ(c, cfg(10, TimeoutAction::Deny, std::string(t.color), std::string(t.abbreviation))) << t.id;
  }
}

TEST(ToolConfig, DefaultsFileByteForByte) {
  // Tools are sorted by id, but the fields stand in the order timeout_seconds, timeout_action,
  // display. A default nlohmann::json object sorts its keys and would print display first, so
  // writing through one would change the bytes.
  const std::string text = tool_configs_pretty(AllToolConfigs{default_tool_display()});
  EXPECT_EQ(text, kDefaultsFile);
  test::TempDir dir;
  ASSERT_TRUE(save_tool_configs(dir.path() / "tool_configs.json", AllToolConfigs{default_tool_display()}));
  EXPECT_EQ(*files::read_file(dir.path() / "tool_configs.json"), kDefaultsFile);  // no final newline
  EXPECT_EQ(tool_configs_json(AllToolConfigs{{{"x", cfg(0, TimeoutAction::PassToClient, "c", "a")}}}),
            R"({"tools":{"x":{"timeout_seconds":0,"timeout_action":"pass_to_client","display":{"color":"c","abbreviation":"a"}}}})");
}

TEST(ToolConfig, WrittenFileReadsBackToTheSameBytes) {
  test::TempDir dir;
  const auto file = tool_configs_path(dir.path() / "com.nimbet.desktop");  // the folder is created on save
  AllToolConfigs c{default_tool_display()};
  // The number is 2^64 - 1. A detour through a double would round it up to 2^64, so it proves that
  // the seconds stay integers. The abbreviation does the same for text outside ASCII.
  c.tools["claude"] = cfg(18446744073709551615ULL, TimeoutAction::PassToClient, "#112233", "长名");
  // Zero and empty strings are values in their own right; the load must not swap them for
  // defaults.
  c.tools["qwen"] = cfg(0, TimeoutAction::Allow, "", "");
  ASSERT_TRUE(save_tool_configs(file, c));
  const std::string first = *files::read_file(file);
  EXPECT_EQ(load_tool_configs(file), c);
  // Saving what was just loaded must change nothing, or the file would drift from one save to the
  // next.
  ASSERT_TRUE(save_tool_configs(file, load_tool_configs(file)));
  EXPECT_EQ(*files::read_file(file), first);
}

// One table over file texts: what is read, and what makes the whole file count as broken.
TEST(ToolConfig, ReadingTheFile) {
  struct Case {
    std::string text;
    std::optional<ToolAdvancedConfig> claude;  // expected claude entry; nullopt: rejected
    std::string error_part = {};
    bool bad_action = false;  // the reason must name the three values
  };
  // Expected when the file holds no claude entry, as with an empty tools object.
  const auto def_claude = default_tool_display().at("claude");
  const auto c30 = cfg(30, TimeoutAction::Allow, "#112233", "AB");
  // A record is an object with keys in any order and unknown keys ignored, or an array in the
  // order seconds, action, display; an action may also be an object with one null member. Seconds
  // must fit 64 unsigned bits: 18446744073709551615 loads, one more is refused. A repeated tool
  // key is accepted and the last one wins, so claude gets 30 and not 1, but a repeated field
  // inside a record breaks the file. So does a byte order mark, or text after the closing brace.
  const std::vector<Case> cases = {
      // accepted
      {R"({"other":[1,{"x":2}],"tools":{"claude":{"display":{"abbreviation":"AB","z":null,"color":"#112233"},)"
       R"("extra":{"a":[]},"timeout_action":"allow","timeout_seconds":30}}})", c30},
      {file_with_claude(R"({"timeout_seconds":0,"timeout_action":"deny","display":{"color":"c","abbreviation":"a"}})"),
       cfg(0, TimeoutAction::Deny, "c", "a")},
      {file_with_claude(R"({"timeout_seconds":18446744073709551615,"timeout_action":"pass_to_client",)"
                        R"("display":{"color":"c","abbreviation":"a"}})"),
       cfg(18446744073709551615ULL, TimeoutAction::PassToClient, "c", "a")},
      {file_with_claude(R"({"timeout_seconds":5,"timeout_action":{"deny":null},"display":{"color":"c","abbreviation":"a"}})"),
       cfg(5, TimeoutAction::Deny, "c", "a")},
      {file_with_claude(R"({"timeout_seconds":5,"timeout_action":{"allow":null},"display":["c","a"]})"),
       cfg(5, TimeoutAction::Allow, "c", "a")},
      {file_with_claude(R"([30,"allow",["#112233","AB"]])"), c30},
      {R"({"tools":{"claude":[1,"deny",["x","y"]],"claude":[30,"allow",["#112233","AB"]]}})", c30},
      {"\n  " + file_with_claude(R"([30,"allow",["#112233","AB"]])") + " \r\n\t", c30},
      {R"({"tools":{}})", def_claude},
      // rejected
      {file_with_claude(R"([-1,"deny",["c","a"]])"), std::nullopt, "expected u64"},
      {file_with_claude(R"([1.5,"deny",["c","a"]])"), std::nullopt, "floating point `1.5`"},
      {file_with_claude(R"(["10","deny",["c","a"]])"), std::nullopt, "string \"10\""},
      {file_with_claude(R"([18446744073709551616,"deny",["c","a"]])"), std::nullopt, "expected u64"},
      {file_with_claude(R"([10,"passthrough",["c","a"]])"), std::nullopt, "unknown variant `passthrough`", true},
      {file_with_claude(R"([10,"Deny",["c","a"]])"), std::nullopt, "unknown variant `Deny`", true},
      {file_with_claude(R"([10,{"deny":1},["c","a"]])"), std::nullopt, "integer `1`", true},
      {file_with_claude(R"([10,{"deny":null,"allow":null},["c","a"]])"), std::nullopt, "map with 2 members", true},
      {file_with_claude(R"([10,{"passthrough":null},["c","a"]])"), std::nullopt, "unknown variant `passthrough`", true},
      {file_with_claude(R"([10,null,["c","a"]])"), std::nullopt, "invalid type: null", true},
      {file_with_claude(R"({"timeout_seconds":10,"timeout_action":"deny"})"), std::nullopt, "missing field `display`"},
      {file_with_claude(R"([10,"deny",[5,"a"]])"), std::nullopt, "invalid type: integer `5`, expected a string"},
      {file_with_claude(R"({"timeout_seconds":10,"timeout_seconds":10,"timeout_action":"deny","display":["c","a"]})"),
       std::nullopt, "duplicate field `timeout_seconds`"},
      {file_with_claude(R"([30,"allow"])"), std::nullopt, "invalid length 2"},
      {file_with_claude("null"), std::nullopt, "invalid type: null"},
      {"{}", std::nullopt, "missing field `tools`"},
      {R"({"tools":{}} x)", std::nullopt, "trailing characters"},
      {R"({"tools":{}}{})", std::nullopt, "trailing characters"},
      {"\xEF\xBB\xBF{\"tools\":{}}", std::nullopt, "at line 1 column 1"},
  };
  test::TempDir dir;
  const auto file = dir.path() / "tool_configs.json";
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write_atomic(file, c.text));
    const auto read = read_tool_configs_file(file);
    // Holds for both outcomes: no row that loads names a tool besides claude, which is among the
    // 17 defaults already.
    EXPECT_EQ(read.configs.tools.size(), 17u) << c.text;
    if (c.claude) {
      EXPECT_EQ(read.outcome, ToolConfigsFile::Outcome::Loaded) << c.text << "\n" << read.error;
      EXPECT_EQ(read.configs.tools.at("claude"), *c.claude) << c.text;
    } else {
      EXPECT_EQ(read.outcome, ToolConfigsFile::Outcome::Broken) << c.text;
      EXPECT_EQ(read.configs, AllToolConfigs{default_tool_display()}) << c.text;
      EXPECT_NE(read.error.find(c.error_part), std::string::npos) << c.text << "\n" << read.error;
      EXPECT_NE(read.error.find(" at line "), std::string::npos) << read.error;
      // The raw text comes back beside the error, so a caller can still keep it before the file is
      // overwritten.
      EXPECT_EQ(read.bytes, c.text);
      if (c.bad_action) {
        for (const char* v : {"`deny`", "`allow`", "`pass_to_client`"})
          EXPECT_NE(read.error.find(v), std::string::npos) << read.error;
      }
    }
  }
}

TEST(ToolConfig, PartialMissingBlankAndForeignFiles) {
  test::TempDir dir;
  const auto file = dir.path() / "tool_configs.json";
  const AllToolConfigs defaults{default_tool_display()};

  // Has to run before the first write, while the file does not exist yet.
  auto none = read_tool_configs_file(file);
  EXPECT_EQ(none.outcome, ToolConfigsFile::Outcome::Missing);
  EXPECT_EQ(none.configs, defaults);

  // An empty file and one of only whitespace are no valid JSON either, but they get an outcome of
  // their own instead of Broken.
  for (const char* blank : {"", " \n\t\r\n "}) {
    ASSERT_TRUE(files::write_atomic(file, blank));
    auto r = read_tool_configs_file(file);
    EXPECT_EQ(r.outcome, ToolConfigsFile::Outcome::Blank);
    EXPECT_EQ(r.configs, defaults);
  }

  // Only the timeout differs from claude's default, so the expected result is the default set with
  // 10 changed to 30; the other 16 tools are filled in.
  ASSERT_TRUE(files::write_atomic(file, file_with_claude(R"([30,"deny",["#d97757","CC"]])")));
  auto partial = load_tool_configs(file);
  auto want = defaults;
  want.tools["claude"].timeout_seconds = 30;
  EXPECT_EQ(partial, want);

  // A key that is no tool id is kept and written back.
  ASSERT_TRUE(files::write_atomic(file, R"({"tools":{"qwen":[7,"allow",["#000000","QW"]]}})"));
  auto foreign = load_tool_configs(file);
  ASSERT_EQ(foreign.tools.size(), 18u);
  EXPECT_EQ(foreign.tools.at("qwen"), cfg(7, TimeoutAction::Allow, "#000000", "QW"));
  // A save writes the whole map, so qwen stays in the file only because the load kept it.
  ASSERT_TRUE(save_tool_configs(file, foreign));
  EXPECT_EQ(load_tool_configs(file).tools.at("qwen"), cfg(7, TimeoutAction::Allow, "#000000", "QW"));

  // A folder in the file's place cannot be read: defaults.
  test::TempDir other;
  std::filesystem::create_directory(other.path() / "tool_configs.json");
  auto unreadable = read_tool_configs_file(other.path() / "tool_configs.json");
  // Kept apart from Missing, because something does exist at that path.
  EXPECT_EQ(unreadable.outcome, ToolConfigsFile::Outcome::Unreadable);
  EXPECT_EQ(unreadable.configs, defaults);
}

TEST(ToolConfig, ConfigArgumentReader) {
  // Takes a single record, without the tools object around it.
  EXPECT_EQ(*read_tool_advanced_config(R"({"display":{"color":"c","abbreviation":"a"},"timeout_action":"allow","timeout_seconds":3})"),
            cfg(3, TimeoutAction::Allow, "c", "a"));
  auto bad = read_tool_advanced_config(R"({"timeout_seconds":3,"timeout_action":"deny"})");
  ASSERT_FALSE(bad);
  // Column 45 is the closing brace, the point where the record ends and display can no longer
  // follow.
  EXPECT_EQ(bad.error(), "missing field `display` at line 1 column 45");

  // The value form hands the action on as its text; only such values make a record.
  auto value = read_tool_advanced_config_value(R"([4,{"pass_to_client":null},["c","a"]])");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["timeout_action"], "pass_to_client");
  EXPECT_EQ(*tool_advanced_config_from_value(*value), cfg(4, TimeoutAction::PassToClient, "c", "a"));
  // Stricter than the text reader: {"deny":null} is accepted there but refused here, so such a
  // record has to pass through read_tool_advanced_config_value first.
  for (const char* v : {R"({"timeout_seconds":-4,"timeout_action":"deny","display":{"color":"c","abbreviation":"a"}})",
                        R"({"timeout_seconds":4,"timeout_action":{"deny":null},"display":{"color":"c","abbreviation":"a"}})",
                        R"({"timeout_seconds":4,"timeout_action":"deny","display":{"color":"c"}})", "[]", "null"})
    EXPECT_FALSE(tool_advanced_config_from_value(nlohmann::json::parse(v))) << v;
}

TEST(ToolConfig, PathIsInTheApplicationDataFolder) {
  EXPECT_EQ(tool_configs_path("/data/com.nimbet.desktop"), std::filesystem::path("/data/com.nimbet.desktop/tool_configs.json"));
  // Without an argument the base folder depends on the machine, so only the last two parts of the
  // path are compared.
  EXPECT_EQ(tool_configs_path().filename(), "tool_configs.json");
  EXPECT_EQ(tool_configs_path().parent_path().filename(), "com.nimbet.desktop");
  // The suffix goes after ".json" instead of replacing it, and the copy stays in the same folder
  // as the file.
  EXPECT_EQ(broken_copy_path("/d/tool_configs.json"), std::filesystem::path("/d/tool_configs.json.bad"));
}
