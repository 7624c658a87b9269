/*
 * Runs the installers of JSON settings-file hooks against a temporary home and checks what they
 * write, keep, refuse and take away. Several tests walk one table of tools, which gives the
 * settings path, source name and events, with a new InstallerRig for each row so that no state
 * passes between tools. Installs go through install_json_hooks, a named installer or
 * install_for_tool with true; uninstalls go through install_for_tool with false. Results are
 * compared as parsed JSON where layout is free, as text where bytes count, and by inode where the
 * file must not have been replaced.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "tools/hook_installer_codebuddy_family.h"
#include "tools/hook_installer_json_hooks.h"
#include "tools/installer_rig.h"

using namespace nimbet;
using namespace nimbet::tools;
using nimbet::test::InstallerRig;
using nimbet::test::put;
using nimbet::test::slurp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One row per tool. `id` is the name install_for_tool takes, while `source` is what the hook
// command passes after --source; the two differ for Claude ("claude" and "claude-code").
struct ToolCase {
  const char* id;
  const char* file;
  const char* source;
  // A pointer to the accessor, not a JsonHooksTool: the test calls it when it needs the
  // description.
  const JsonHooksTool& (*tool)();
  // event -> the entry's "matcher" ("match" when flat; "-" for none) and timeout (0 for none)
  std::vector<std::tuple<const char*, const char*, int>> events;
  // Flat entries carry the command themselves; the others wrap it in an inner "hooks" array beside
  // "matcher".
  bool flat = false;
};

// The first event of a row matters: other tests put the user's own hook under it to check how the
// two entries share a list. The order of the rest is free, because the events are looked up by
// name. WorkBuddy's PreCompact is left out here since it gets two entries, and a row can describe
// one per event; EachToolWritesItsEventTable checks it apart.
const std::vector<ToolCase>& tool_cases() {
  static const std::vector<ToolCase> cases = {
      {"claude", ".claude/settings.json", "claude-code", claude_hooks_tool,
       {{"PreToolUse", "", 0}, {"PostToolUse", "", 0}, {"SessionStart", "", 0}, {"UserPromptSubmit", "", 0},
        {"Stop", "", 0}, {"PermissionRequest", "", 0}, {"SubagentStart", "", 0}, {"SubagentStop", "", 0},
        {"PreCompact", "", 0}, {"PostCompact", "", 0}, {"Notification", "", 0}}},
      {"codex", ".codex/hooks.json", "codex", codex_hooks_tool,
       {{"PreToolUse", "", 600}, {"PermissionRequest", "", 600}, {"SessionStart", "", 0}, {"PostToolUse", "", 0},
        {"PreCompact", "", 0}, {"PostCompact", "", 0}, {"UserPromptSubmit", "", 0}, {"Stop", "", 0}}},
      {"qoder", ".qoder/settings.json", "qoder", qoder_hooks_tool,
       {{"UserPromptSubmit", "", 0}, {"PreToolUse", "", 0}, {"PostToolUse", "", 0}, {"PostToolUseFailure", "", 0},
        {"Stop", "", 0}}},
      {"gemini", ".gemini/settings.json", "gemini", gemini_hooks_tool,
       {{"SessionStart", "", 610000}, {"SessionEnd", "", 610000}, {"BeforeAgent", "", 610000},
        {"AfterAgent", "", 610000}, {"BeforeModel", "", 610000}, {"BeforeToolSelection", "", 610000},
        {"BeforeTool", ".*", 610000}, {"AfterTool", ".*", 610000}, {"Notification", "", 610000},
        {"PreCompress", "", 610000}}},
      {"reasonix", ".reasonix/settings.json", "reasonix", reasonix_hooks_tool,
       {{"PreToolUse", ".*", 600000}, {"PostToolUse", ".*", 0}, {"UserPromptSubmit", "-", 0}, {"Stop", "-", 0}},
       true},
      {"codebuddy", ".codebuddy/settings.json", "codebuddy", codebuddy_hooks_tool,
       {{"UserPromptSubmit", "", 0}, {"PreToolUse", "", 86400}, {"PostToolUse", "", 0}, {"PostToolUseFailure", "", 0},
        {"Notification", "", 0}, {"Stop", "", 0}, {"SubagentStart", "", 0}, {"SubagentStop", "", 0},
        {"SessionStart", "", 0}, {"SessionEnd", "", 0}, {"PreCompact", "", 0}, {"PostCompact", "", 0}}},
      {"workbuddy", ".workbuddy/settings.json", "workbuddy", workbuddy_hooks_tool,
       {{"UserPromptSubmit", "", 0}, {"PreToolUse", "*", 86400}, {"PostToolUse", "*", 0}, {"Notification", "*", 0},
        {"Stop", "", 0}, {"SubagentStop", "", 0}, {"SessionStart", "", 0}, {"SessionEnd", "", 0}}},
  };
  return cases;
}

// Builds the exact entry an install should write, to be compared whole, so an extra or missing
// member fails. For Reasonix, Stop with "-" and 0 gives just command and description, while
// PreToolUse with ".*" and 600000 also gets "match" and "timeout".
Json expected_entry(const ToolCase& c, const std::string& command, const char* matcher, int timeout) {
  if (c.flat) {
    Json e = {{"command", command}, {"description", "Nimbet desktop bridge"}};
    // The "-" mark is honoured for flat entries alone. Nested ones get their "matcher" even when
    // it is the empty string.
    if (std::string(matcher) != "-") e["match"] = matcher;
    if (timeout) e["timeout"] = timeout;
    return e;
  }
  Json hook = {{"command", command}, {"type", "command"}};
  // A timeout of 0 means that the member is absent, not that it is written as 0.
  if (timeout) hook["timeout"] = timeout;
  // The braces around `hook` make a one-element array, while the pairs that start with a string
  // make the object.
  return {{"hooks", {hook}}, {"matcher", matcher}};
}

// A settings file as a user has it: own hooks under the tool's first event and under an event
// of its own, a hooks member that is no event, settings of every kind.
std::string realistic(const ToolCase& c) {
  // Sharing the tool's first event forces the install to add to a list that already has an entry.
  const std::string first_event = std::get<0>(c.events.front());
  const std::string mine = c.flat ? R"({"command":"./mine.sh","description":"mine"})"
                                  : R"({"hooks":[{"command":"./mine.sh","type":"command"}],"matcher":"Bash"})";
  // The values are chosen to show loss in a read and write round: 18446744073709551615 is the
  // largest unsigned 64-bit number and would be rounded as a double, and there are fractions, a
  // negative number, non-ASCII text and empty containers. The J delimiter is needed because
  // "Bash(ls:*)" holds a parenthesis followed by a quote, which would end a plain raw string.
  return R"J({"model":"opus","permissions":{"allow":["Bash(ls:*)"],"deny":[]},"env":{"A":"1","ratio":0.25},)J"
         R"("statusLine":{"type":"command","command":"~/status.sh","padding":0},"big":18446744073709551615,)"
         R"("nested":{"z":{"y":[1.5,-2,"ünï"]}},"hooks":{")" +
         first_event + R"(":[)" + mine + R"(],"UserOwnEvent":[)" + mine + R"(],"disabled":{"by":"user"}}})";
}

}  // namespace

// Compares bytes, so indentation, member order and the missing newline at the end of the written
// file are all fixed by this test.
TEST(JsonHooks, FreshClaudeInstallMatchesTheGoldenFile) {
  InstallerRig rig;
  ASSERT_TRUE(install_claude_hooks(rig.env(), {rig.home, false}));
  const std::string written = slurp(rig.home / ".claude/settings.json");
  std::string golden = slurp(fs::path(NIMBET_SOURCE_DIR) / "tests/tools/golden/claude_settings.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // json::quote supplies the surrounding quotes, so the placeholder is replaced together with its
  // own.
  const std::string quoted_command = json::quote(rig.command("claude-code"));
  for (std::size_t at; (at = golden.find("\"@COMMAND@\"")) != std::string::npos;) {
    // 11 is the length of the placeholder with both quotes: nine characters and two quotes. The
    // loop ends because the command put in does not hold the placeholder.
    golden.replace(at, 11, quoted_command);
  }
  EXPECT_EQ(written, golden);
  // Spells out the beginning by hand, independent of json::quote and rig.command, so that the
  // shell quoting of path and source is checked against literal text. Notification comes first
  // because the members are written in sorted order.
  const std::string start = "{\n  \"hooks\": {\n    \"Notification\": [\n      {\n        \"hooks\": [\n          {\n"
                            "            \"command\": \"'" +
                            rig.stable_copy().string() + "' --source 'claude-code'\",";
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(written.rfind(start, 0), 0u) << written;
}

TEST(JsonHooks, EachToolWritesItsEventTable) {
  for (const auto& c : tool_cases()) {
    SCOPED_TRACE(c.id);
    InstallerRig rig;
    ASSERT_TRUE(install_json_hooks(rig.env(), {rig.home, false}, c.tool()));
    const Json root = test::parse_json(slurp(rig.home / c.file));
    // In an empty home the install may add "hooks" and no other top-level member.
    ASSERT_EQ(root.size(), 1u);
    // at() throws when a member is missing, and googletest reports the exception as a failure, so
    // a missing event cannot slip by.
    const Json& hooks = root.at("hooks");
    const std::string command = rig.command(c.source);
    // Counts the table's events, plus one for WorkBuddy's PreCompact (8 + 1 = 9), so that the size
    // check below catches events nobody listed.
    std::size_t expected_members = c.events.size();
    for (const auto& [event, matcher, timeout] : c.events) {
      EXPECT_EQ(hooks.at(event), Json::array({expected_entry(c, command, matcher, timeout)})) << event;
    }
    if (std::string(c.id) == "workbuddy") {
      ++expected_members;
      // Two entries with the same command, told apart by matcher; their order in the array is part
      // of the check.
      EXPECT_EQ(hooks.at("PreCompact"), Json::array({expected_entry(c, command, "auto", 0),
                                                     expected_entry(c, command, "manual", 0)}));
    }
    EXPECT_EQ(hooks.size(), expected_members);
  }
}

TEST(JsonHooks, InstallThenUninstallGivesBackTheUsersFile) {
  for (const auto& c : tool_cases()) {
    SCOPED_TRACE(c.id);
    InstallerRig rig;
    const fs::path p = rig.home / c.file;
    const std::string original = realistic(c);
    put(p, original);
    // An unusual mode for a new file, so the check at the end shows that two rewrites kept the
    // user's permissions.
    fs::permissions(p, fs::perms(0600));
    const auto env = rig.env();

    ASSERT_TRUE(install_json_hooks(env, {rig.home, false}, c.tool()));
    const std::string once = slurp(p);
    // Parsed once from the text kept in `once`, which also serves as the byte reference for the
    // second install.
    const Json installed = test::parse_json(once);
    // The user's entry stays first; ours follows it.
    const std::string first_event = std::get<0>(c.events.front());
    ASSERT_EQ(installed["hooks"][first_event].size(), 2u);
    EXPECT_EQ(installed["hooks"][first_event][0], test::parse_json(original)["hooks"][first_event][0]);
    // The installer must recognise its own entry, or neither a reinstall nor an uninstall could
    // find it again.
    EXPECT_FALSE(is_unmanaged_hook_entry(installed["hooks"][first_event][1]));
    // This member of "hooks" is an object and not an event list, so the install has to pass over
    // it.
    EXPECT_EQ(installed["hooks"]["disabled"], test::parse_json(R"({"by":"user"})"));
    EXPECT_EQ(installed["big"], test::parse_json("18446744073709551615"));

    ASSERT_TRUE(install_json_hooks(env, {rig.home, false}, c.tool()));
    EXPECT_EQ(slurp(p), once);  // a reinstall changes no byte

    // The uninstall finds the tool by its id. The outcome is compared as values, because the
    // original is written compactly and its layout need not come back.
    ASSERT_TRUE(install_for_tool(env, {rig.home, false}, c.id, false));
    EXPECT_EQ(test::parse_json(slurp(p)), test::parse_json(original));
    EXPECT_EQ(test::mode_of(p), 0600u);
  }
}

// An entry counts as ours by the hook program in its command, even with another folder and another
// source. The list [old, mine] becomes [mine, new] on install and [mine] on uninstall.
TEST(JsonHooks, OlderEntriesAreReplacedAndEmptyEventsGo) {
  for (const auto& c : tool_cases()) {
    // The entries below have the nested shape, which flat tools do not use.
    if (c.flat) continue;
    SCOPED_TRACE(c.id);
    InstallerRig rig;
    const fs::path p = rig.home / c.file;
    const std::string event = std::get<0>(c.events.front());
    const std::string mine = R"({"hooks":[{"command":"./mine.sh","type":"command"}],"matcher":""})";
    const std::string old = R"({"hooks":[{"command":"/old/place/nimbet-hook --source x","type":"command"}],"matcher":""})";
    // No nested tool has Stop as its first event, so the names do not collide. "Unrelated" belongs
    // to no tool and must go because its list is empty.
    put(p, R"({"hooks":{")" + event + R"(":[)" + old + "," + mine + R"(],"Stop":[],"Unrelated":[]}})");
    ASSERT_TRUE(install_json_hooks(rig.env(), {rig.home, false}, c.tool()));
    const Json hooks = test::parse_json(slurp(p))["hooks"];
    ASSERT_EQ(hooks[event].size(), 2u);
    EXPECT_EQ(hooks[event][0], test::parse_json(mine));
    EXPECT_EQ(hooks[event][1]["hooks"][0]["command"], rig.command(c.source));
    EXPECT_FALSE(hooks.contains("Unrelated"));

    ASSERT_TRUE(install_for_tool(rig.env(), {rig.home, false}, c.id, false));
    // The events that the install filled are gone as well: an event whose list becomes empty is
    // dropped instead of staying as [].
    EXPECT_EQ(test::parse_json(slurp(p)), test::parse_json(R"({"hooks":{")" + event + R"(":[)" + mine + "]}}"));
  }
}

// The user's entry has the same matcher as one of ours. It must be neither merged nor taken for
// ours, so the list grows from one entry to three.
TEST(JsonHooks, WorkbuddyCompactEntriesFollowTheUsersAutoEntry) {
  InstallerRig rig;
  const fs::path p = rig.home / ".workbuddy/settings.json";
  const std::string mine = R"({"hooks":[{"command":"./compact.sh","type":"command"}],"matcher":"auto"})";
  put(p, R"({"hooks":{"PreCompact":[)" + mine + "]}}");
  ASSERT_TRUE(install_workbuddy_hooks(rig.env(), {rig.home, false}));
  const Json compact = test::parse_json(slurp(p))["hooks"]["PreCompact"];
  ASSERT_EQ(compact.size(), 3u);
  EXPECT_EQ(compact[0], test::parse_json(mine));
  EXPECT_EQ(compact[1]["matcher"], "auto");
  EXPECT_EQ(compact[2]["matcher"], "manual");
  EXPECT_EQ(compact[2]["hooks"][0]["command"], rig.command("workbuddy"));
}

// An entry that is already as it should be keeps its position, even with a user's entry after it,
// so the file stays the same to the byte. Once it differs, it is removed and a new one is
// appended.
TEST(JsonHooks, CodexKeepsAReviewedEntryInItsPlace) {
  InstallerRig rig;
  const fs::path p = rig.home / ".codex/hooks.json";
  const auto env = rig.env();
  ASSERT_TRUE(install_codex_hooks(env, {rig.home, false}));
  // The user adds an entry after ours and reviews the hooks.
  Json root = test::parse_json(slurp(p));
  const Json mine = test::parse_json(R"({"hooks":[{"command":"./mine.sh","type":"command"}],"matcher":""})");
  root["hooks"]["PreToolUse"].push_back(mine);
  // Writing through write_json_config gives the installer's own layout, so the byte comparison
  // after the reinstall tests the content and not the formatting.
  ASSERT_TRUE(write_json_config(p, root));
  const std::string reviewed = slurp(p);
  ASSERT_TRUE(install_codex_hooks(env, {rig.home, false}));
  EXPECT_EQ(slurp(p), reviewed);

  // An entry of ours with another command (or timeout) moves to the end, as new.
  root["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"] = 5;
  ASSERT_TRUE(write_json_config(p, root));
  ASSERT_TRUE(install_codex_hooks(env, {rig.home, false}));
  const Json pre = test::parse_json(slurp(p))["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0], mine);
  EXPECT_EQ(pre[1]["hooks"][0]["timeout"], 600);
}

// The link leads out of the home, as with a folder of shared dotfiles. Both install and uninstall
// must write to the target; replacing the path itself would leave a plain file and cut the link.
TEST(JsonHooks, ASymlinkedSettingsFileStaysALink) {
  InstallerRig rig;
  const fs::path target = rig.root.path() / "dotfiles" / "claude.json";
  put(target, R"({"model":"opus"})");
  fs::create_directories(rig.home / ".claude");
  fs::create_symlink(target, rig.home / ".claude/settings.json");
  ASSERT_TRUE(install_claude_hooks(rig.env(), {rig.home, false}));
  EXPECT_TRUE(fs::is_symlink(rig.home / ".claude/settings.json"));
  // 11 is the number of Claude events in tool_cases().
  EXPECT_EQ(test::parse_json(slurp(target))["hooks"].size(), 11u);
  ASSERT_TRUE(install_for_tool(rig.env(), {rig.home, false}, "claude", false));
  EXPECT_TRUE(fs::is_symlink(rig.home / ".claude/settings.json"));
  EXPECT_EQ(test::parse_json(slurp(target)), test::parse_json(R"({"model":"opus"})"));
}

// An install that fails must leave no trace, while an uninstall is more lenient: a file that
// parses but has an unexpected shape is not an error for it. A file that cannot be read or parsed
// fails both ways.
TEST(JsonHooks, BadFilesFailAndStayAsTheyWere) {
  struct Case {
    const char* tool;
    const char* file;
    const char* text;  // nullptr: a folder; "LOOP": a link to itself
    std::string install_error;  // "{path}" stands for the file's path
    std::string uninstall_error;  // empty: success
  };
  const Case cases[] = {
      {"claude", ".claude/settings.json", "[1]", "Invalid config format", ""},
      {"claude", ".claude/settings.json", "{\"a\":", "{path} is not valid JSON: EOF while parsing a value at line 1 column 5",
       "{path} is not valid JSON: EOF while parsing a value at line 1 column 5"},
      {"gemini", ".gemini/settings.json", "{\n  // comment\n  \"a\": 1\n}",
       "{path} is not valid JSON: key must be a string at line 2 column 3",
       "{path} is not valid JSON: key must be a string at line 2 column 3"},
      {"codex", ".codex/hooks.json", "", "{path} is not valid JSON: EOF while parsing a value at line 1 column 0",
       "{path} is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"reasonix", ".reasonix/settings.json", R"({"hooks":{"Stop":{"command":"x"}}})",
       "Reasonix hooks event must be an array", ""},
      {"reasonix", ".reasonix/settings.json",
       R"({"hooks":{"Stop":{"command":"x"},"PreToolUse":[{"command":"/old/nimbet-hook"}]}})",
       "Reasonix hooks event must be an array", ""},
      {"claude", ".claude/settings.json", R"({"hooks":{"Stop":"x"}})", "Claude Code hooks event must be an array", ""},
      {"codebuddy", ".codebuddy/settings.json", R"({"hooks":{"PreToolUse":{}}})",
       "CodeBuddy hooks event must be an array", ""},
      {"workbuddy", ".workbuddy/settings.json", R"({"hooks":{"PreCompact":5}})",
       "WorkBuddy hooks event must be an array", ""},
      {"qoder", ".qoder/settings.json", R"({"hooks":[]})", "Invalid config format", ""},
      {"qoder", ".qoder/settings.json", nullptr, "failed to read {path}: Is a directory",
       "failed to read {path}: Is a directory"},
      {"codex", ".codex/hooks.json", "LOOP", "failed to read {path}: Too many levels of symbolic links",
       "failed to read {path}: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.text ? c.text : "(folder)"));
    InstallerRig rig;
    const fs::path p = rig.home / c.file;
    fs::create_directories(p.parent_path());
    if (!c.text) {
      fs::create_directories(p);
    } else if (std::string(c.text) == "LOOP") {
      // The link's target is its own file name, so following it never ends and opening it fails.
      fs::create_symlink(p.filename(), p);
    } else {
      put(p, c.text);
    }
    // inode_of uses lstat, so for the link case this is the link's own inode.
    const auto inode = test::inode_of(p);
    const std::string text = c.text ? c.text : "";
    const auto substitute = [&](std::string s) {
      // Replaces one occurrence, which is enough because no message holds more; 6 is the length of
      // "{path}".
      if (auto at = s.find("{path}"); at != std::string::npos) s.replace(at, 6, p.string());
      return s;
    };
    const auto unchanged = [&] {
      // Equal text could also come from a rewrite. A new file moved into place would have another
      // inode.
      EXPECT_EQ(test::inode_of(p), inode);
      // The folder and the looping link have no text to read back.
      if (c.text && text != "LOOP") {
        EXPECT_EQ(slurp(p), text);
      }
      // One name in the folder means that no temporary or backup file was left beside the
      // settings.
      EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
    };
    auto installed = install_for_tool(rig.env(), {rig.home, false}, c.tool, true);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), substitute(c.install_error));
    unchanged();
    auto removed = install_for_tool(rig.env(), {rig.home, false}, c.tool, false);
    if (c.uninstall_error.empty()) {
      EXPECT_TRUE(removed) << removed.error();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), substitute(c.uninstall_error));
    }
    // The row with an older nimbet-hook entry is excepted, since there the uninstall has something
    // to remove and may rewrite the file.
    if (text.find("nimbet-hook") == std::string::npos) unchanged();
  }
}

// The home's name holds a space, a single quote, a dollar sign and parentheses, each of which a
// shell would act on if the path were not quoted correctly.
TEST(JsonHooks, TheWrittenCommandRunsFromAnAwkwardHome) {
  InstallerRig rig("my h'o$me (1)");
  ASSERT_TRUE(install_claude_hooks(rig.env(), {rig.home, false}));
  const Json root = test::parse_json(slurp(rig.home / ".claude/settings.json"));
  const std::string command = root["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  // system() already runs a shell, so the command is quoted once more; the inner sh -c then
  // receives it exactly as stored in the settings.
  const std::string shell = "sh -c " + sh_quote(command) + " < /dev/null";
  ASSERT_EQ(std::system(shell.c_str()), 0) << command;
  // The fake program writes one argument per line. Finding these two shows that the quoted path
  // led to an executable copy and that the arguments arrived whole.
  EXPECT_EQ(slurp(rig.record), "--source\nclaude-code\n");
}
