/*
 * Checks request reading, response JSON, risk rating, auto-approve rules and timeout actions by
 * direct calls, with no server running. Rating and rule matching are first tested apart, from
 * tables; DefaultsAppliedToRatedRequests then joins them, passing the level from assess_risk to
 * auto_approve_rule_matches under the default settings. Error texts and JSON are compared as whole
 * strings, so a changed word, column or key order fails a test. The tests share constants and
 * helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_write.h"
#include "permission/approval_queue.h"
#include "permission/http_permission.h"

using namespace nimbet;
using namespace nimbet::permission;

namespace {

// Four members without braces, 73 characters in all, so that more can be added after them. The
// columns expected below depend on this length: a longer value here shifts them.
const std::string kRequired = R"("source":"claude","session_id":"s1","tool_name":"Bash","tool_use_id":"t1")";

// With extra, the text opens with a brace, the 73 characters and a comma, so extra starts at
// column 76. An empty extra adds no comma, which would be invalid JSON, and gives a 75-character
// object.
std::string with_required(const std::string& extra) { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }

// Each level is one bracket pair, so 3 gives [[[]]], with the innermost array empty.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(PermissionRequestReading, RefusedBodies) {
  struct Case {
    std::string body;
    std::string error;  // exact reader message
  };
  // A column counts the characters consumed when reading stops. For pid -1, 75 characters come
  // before the key, "pid": takes 6 and the number 2, giving 83. A missing field is noticed at the
  // closing brace, and when two are missing one is named: source or session_id ahead of tool_name.
  // A repeated key is refused at its closing quote, before its value. The 127 arrays start after
  // 88 characters and the last opening bracket is not counted, so 88 + 126 = 214.
  const std::vector<Case> cases = {
      {R"({"source":"claude","session_id":"s1","tool_name":"Bash"})",
       "missing field `tool_use_id` at line 1 column 56"},
      {R"({"session_id":"s1","tool_use_id":"t1"})", "missing field `source` at line 1 column 38"},
      {R"({"source":"c","tool_use_id":"t1"})", "missing field `session_id` at line 1 column 33"},
      {R"({"source":"c","session_id":"s","tool_use_id":"t1"})", "missing field `tool_name` at line 1 column 50"},
      {with_required(R"("pid":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 83"},
      {with_required(R"("pid":1.5)"), "invalid type: floating point `1.5`, expected u32 at line 1 column 84"},
      {with_required(R"("pid":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 91"},
      {R"({"source":"c","session_id":5,"tool_name":"B","tool_use_id":"t"})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"source":"c","session_id":null,"tool_name":"B","tool_use_id":"t"})",
       "invalid type: null, expected a string at line 1 column 31"},
      {R"({"source":"c","tool_use_id":"","session_id":"s","tool_name":"B","source":"d"})",
       "duplicate field `source` at line 1 column 72"},
      {with_required(R"("tool_input":)" + nested_arrays(127)), "recursion limit exceeded at line 1 column 214"},
      {with_required("") + " x", "trailing characters at line 1 column 77"},
      {R"(["claude","v","p","s1","Bash",null,"t1",null,null,null])",
       "invalid type: sequence, expected struct PermissionRequest at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_permission_request(c.body);
    // Stops at a body that was accepted, since there is then no error to compare.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(PermissionRequestReading, ReadableBodies) {
  // Only the four required keys; everything optional absent.
  auto minimal = read_permission_request(with_required(""));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->source, "claude");
  EXPECT_EQ(minimal->session_id, "s1");
  EXPECT_EQ(minimal->tool_name, "Bash");
  EXPECT_EQ(minimal->tool_use_id, "t1");
  // Each of the six optionals is tested for presence, so one that is wrongly filled in makes the
  // whole expression true.
  EXPECT_FALSE(minimal->hook_version || minimal->plugin_version || minimal->tool_input || minimal->cwd ||
               minimal->transcript_path || minimal->pid);

  // Any key order, empty tool_use_id, unknown keys skipped, nulls absent, surrounding white space.
  auto r = read_permission_request(
      " \n{\"tool_use_id\":\"\",\"event\":{\"x\":[1,2]},\"last_assistant_message\":\"hi\",\"pid\":null,"
      "\"tool_input\":null,\"cwd\":null,\"tool_name\":\"Read\",\"session_id\":\"s\",\"source\":\"codex\"} \t\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool_use_id, "");
  // null is accepted here because pid is optional; for the required session_id, RefusedBodies
  // expects an error.
  EXPECT_FALSE(r->pid);
  EXPECT_FALSE(r->tool_input);
  EXPECT_FALSE(r->cwd);

  // Every field; objects inside tool_input sorted, a repeated inner key keeps its last value.
  auto full = read_permission_request(with_required(
      R"("hook_version":"1.2","plugin_version":"0.3","cwd":"/w","transcript_path":"/t.jsonl","pid":4294967295,)"
      R"("tool_input":{"z":{"b":1,"a":2},"a":"first","a":"last","n":[1,1.0,-1]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->hook_version, "1.2");
  EXPECT_EQ(full->plugin_version, "0.3");
  EXPECT_EQ(full->cwd, "/w");
  EXPECT_EQ(full->transcript_path, "/t.jsonl");
  // The largest u32. One more, 4294967296, is among the refused bodies.
  EXPECT_EQ(full->pid, 4294967295u);
  ASSERT_TRUE(full->tool_input);
  // A repeated key is an error among the request's own fields but not inside tool_input, where
  // "last" replaces "first". 1 and 1.0 come out as written, so integers and floating point numbers
  // stay distinct.
  EXPECT_EQ(json::compact(*full->tool_input), R"({"a":"last","n":[1,1.0,-1],"z":{"a":2,"b":1}})");

  // pid 0 and 126 levels inside tool_input (127 with the body's own object) are fine.
  auto deep = read_permission_request(with_required(R"("pid":0,"tool_input":)" + nested_arrays(126)));
  ASSERT_TRUE(deep) << deep.error();
  // Zero is a value that was sent, not the same as an absent pid.
  EXPECT_EQ(deep->pid, 0u);
}

// Key order is part of the check: hookEventName comes before decision, which sorted keys would
// reverse.
TEST(HookResponseWriting, ExactJsonInDeclarationOrder) {
  EXPECT_EQ(hook_response("deny").to_json(),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})");
  EXPECT_EQ(hook_response_from("passthrough").to_json(),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"passthrough"}}})");
  EXPECT_EQ(kHookResponseContentType, "application/json");
}

TEST(RiskAssessment, Table) {
  using R = RiskLevel;
  // A null JSON value, for a request that carries no input at all.
  const nlohmann::json none;
  auto cmd = [](const std::string& c) { return nlohmann::json{{"command", c}}; };
  // The tool name decides how far the input counts. read stays Low even with rm -rf / as its
  // command, and edit or an empty name stays Medium even with ls; shell tools such as bash and
  // run_commands are rated by what they would run. Bash and bash are treated alike.
  struct Case {
    std::string tool;
    nlohmann::json input;
    RiskLevel want;
  };
  // In a compound command one unrecognised part is enough to lose Low: ls && pwd is Low, ls; rm x
  // Medium. Nothing to run, as in ;; or blanks, is Medium too. Names and options match as whole
  // words, so lsblk is not ls, and -fprintf is Medium but -fprintx Low. A list takes its highest
  // rating: ls with rm -r x is High. rm -rf is High on a relative path, Critical on one starting
  // with / or ~. Case counts in DROP TABLE, which is Critical, against drop table, which is
  // Medium.
  const std::vector<Case> cases = {
      // low
      {"Bash", cmd("ls -la"), R::Low},
      {"Bash", cmd("git status --short"), R::Low},
      {"Bash", cmd("cat a.txt | grep x"), R::Low},
      {"bash", cmd("ls && pwd"), R::Low},
      {"bash", cmd("ls || pwd\npwd;  ;echo hi & date"), R::Low},
      {"bash", cmd("find . -name x"), R::Low},
      {"bash", {{"command", "  "}, {"cmd", "pwd"}}, R::Low},
      {"run_commands", {{"commands", {"ls", "pwd"}}}, R::Low},
      {"run_commands", {{"commands", " [\"ls\",\"pwd\"]"}}, R::Low},
      {"read", cmd("rm -rf /"), R::Low},
      {"READ_FILE", none, R::Low},
      {"Bash", cmd("ls\u00a0-la"), R::Low},  // Unicode white space separates words
      {"run_shell_command", cmd("ls -la"), R::Low},  // Gemini CLI's shell tool
      // medium
      {"Bash", cmd("git stash"), R::Medium},
      {"Bash", cmd("cat a.txt | sh"), R::Medium},
      {"bash", cmd("sudo"), R::Medium},
      {"bash", cmd("drop table users"), R::Medium},
      {"bash", cmd("echo hi > out.txt"), R::Medium},
      {"bash", cmd("echo $(whoami)"), R::Medium},
      {"bash", cmd("echo `whoami`"), R::Medium},
      {"bash", cmd("ls; rm x"), R::Medium},
      {"bash", cmd("find . -name x -delete"), R::Medium},
      {"bash", cmd("ls -exec"), R::Medium},
      {"bash", cmd("lsblk"), R::Medium},
      {"bash", cmd(";;"), R::Medium},
      {"bash", cmd("   "), R::Medium},
      {"run_commands", {{"commands", "[not json"}}, R::Medium},
      {"run_commands", {{"commands", 5}}, R::Medium},
      {"bash", {{"description", "x"}}, R::Medium},
      {"bash", none, R::Medium},
      {"bash", nlohmann::json("ls"), R::Medium},
      {"edit", cmd("ls"), R::Medium},
      {"Glob", {{"pattern", "*.rs"}}, R::Medium},
      {"", cmd("ls"), R::Medium},
      // find and git actions that write files
      {"bash", cmd("find . -fprint out"), R::Medium},
      {"bash", cmd("find . -fprint0 out"), R::Medium},
      {"bash", cmd("find . -fprintf out %p"), R::Medium},
      {"bash", cmd("find . -fls f"), R::Medium},
      {"bash", cmd("git diff --output=f"), R::Medium},
      {"bash", cmd("git diff --output f"), R::Medium},
      {"bash", cmd("ls && git log --output=patch.txt"), R::Medium},
      {"bash", cmd("find . -fprintx y"), R::Low},
      {"bash", cmd("git diff --outputs"), R::Low},
      {"bash", cmd("git diff --output-indicator-new=+"), R::Low},
      // high
      {"Bash", cmd("rm -rf node_modules"), R::High},
      {"Bash", cmd("sudo ls"), R::High},
      {"run_commands", {{"commands", {"ls", "rm -r x"}}}, R::High},
      {"shell", cmd("git push --force origin"), R::High},
      {"run_shell_command", cmd("rm -rf x"), R::High},
      // critical
      {"bash", cmd("rm -rf /"), R::Critical},
      {"bash", cmd("rm -rf ~/tmp"), R::Critical},
      {"bash", cmd("rm -rf /tmp/x"), R::Critical},
      {"bash", cmd("DROP TABLE users"), R::Critical},
      {"execute_command", cmd("echo > /dev/sda"), R::Critical},
  };
  // The cases have no names, so a failure prints the tool and its input to identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(assess_risk(c.tool, c.input), c.want) << c.tool << " " << c.input.dump();
}

TEST(RiskAssessment, OrderAndNames) {
  // Rules treat max_risk as an upper limit, which presupposes that the levels rise from mildest to
  // gravest.
  EXPECT_LT(RiskLevel::Low, RiskLevel::Medium);
  EXPECT_LT(RiskLevel::Medium, RiskLevel::High);
  EXPECT_LT(RiskLevel::High, RiskLevel::Critical);
  const std::vector<std::tuple<RiskLevel, std::string, std::string>> names = {
      {RiskLevel::Low, "low", "Low"},
      {RiskLevel::Medium, "medium", "Medium"},
      {RiskLevel::High, "high", "High"},
      {RiskLevel::Critical, "critical", "Critical"},
  };
  // Each level has two spellings, lower case for JSON and capitalised for the log, and they are
  // not interchangeable.
  for (const auto& [level, json_form, log_form] : names) {
    EXPECT_EQ(risk_level_json(level), json_form);
    EXPECT_EQ(risk_level_log(level), log_form);
  }
}

TEST(AutoApproveRules, PatternTable) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // A star at one end stands for any run of characters, even none: run_command* takes run_command
  // itself, and * takes empty text. Without a star the whole text must match, so Read refuses
  // ReadFile. In *a* only the first star is special; the remaining a* is a literal suffix, which
  // xa* ends with and xab does not.
  const std::vector<Case> cases = {
      {"run_command*", "run_commands", true}, {"run_command*", "run_command", true},
      {"run_command*", "run_cmd", false},     {"claude*", "claude", true},
      {"claude*", "claude-code", true},       {"claude*", "codex", false},
      {"*code", "claude-code", true},         {"*code", "opencode", true},
      {"*code", "cod", false},                {"*", "", true},
      {"*", "anything", true},                {"", "", true},
      {"", "x", false},                       {"Read", "ReadFile", false},
      {"Read", "READ", true},                 {"BASH", "bash", true},
      {"*a*", "xa*", true},                   {"*a*", "xab", false},
      {"É", "é", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(AutoApproveRules, RuleMatching) {
  // Tool, source and risk must all fit. The first three refusals below each change one of them
  // from a combination that passes, so a failure points to a single condition.
  AutoApproveRule rule{.name = "r", .tool_pattern = "Bash", .source_pattern = "claude*", .enabled = true,
                       .max_risk = RiskLevel::High};
  EXPECT_TRUE(auto_approve_rule_matches(rule, "bash", RiskLevel::Low, "Claude-Code"));
  // The limit is inclusive: High passes a rule whose max_risk is High, and Critical is the first
  // level above it.
  EXPECT_TRUE(auto_approve_rule_matches(rule, "Bash", RiskLevel::High, "claude"));
  EXPECT_FALSE(auto_approve_rule_matches(rule, "Bash", RiskLevel::Critical, "claude"));
  EXPECT_FALSE(auto_approve_rule_matches(rule, "Bash", RiskLevel::Low, "codex"));
  EXPECT_FALSE(auto_approve_rule_matches(rule, "shell", RiskLevel::Low, "claude"));
  // Without a source pattern the rule takes any source, so codex, refused above, now matches.
  rule.source_pattern.reset();
  EXPECT_TRUE(auto_approve_rule_matches(rule, "Bash", RiskLevel::Medium, "codex"));
  // Tool, risk and source still fit, so the flag alone turns the rule off.
  rule.enabled = false;
  EXPECT_FALSE(auto_approve_rule_matches(rule, "Bash", RiskLevel::Low, "claude"));
}

TEST(AutoApproveRules, DefaultsAppliedToRatedRequests) {
  const auto settings = ApprovalSettings::defaults();
  // An ASSERT, because the loop below indexes settings.rules by the eight entries of want and must
  // not run past a shorter list.
  ASSERT_EQ(settings.rules.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Read-only tools", "Read"},          {"List/Glob tools", "Glob"},
      {"Read-only shell commands", "Bash"}, {"Read-only shell commands", "shell"},
      {"Read-only shell commands", "terminal"}, {"Read-only shell commands", "execute_command"},
      {"Read-only shell commands", "run_command*"}, {"Read-only shell commands", "run_shell_command"},
  };
  // Position is checked along with content, since allowed_by reports a rule by its place in this
  // list.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& r = settings.rules[i];
    EXPECT_EQ(r.name, want[i].first);
    EXPECT_EQ(r.tool_pattern, want[i].second);
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.source_pattern);
    EXPECT_EQ(r.max_risk, RiskLevel::Low);
  }
  EXPECT_EQ(settings.default_timeout.secs, 10u);
  EXPECT_EQ(settings.default_timeout.nanos, 0u);
  EXPECT_TRUE(settings.tool_timeout_actions.empty());
  EXPECT_EQ(settings.max_queue_size, 50u);
  EXPECT_EQ(settings.default_timeout_action, TimeoutAction::Deny);

  // The first default rule that allows a rated request (1-based), or 0 for none.
  auto allowed_by = [&](const std::string& tool, const nlohmann::json& input) {
    // The input is rated once and that level is tried against the rules in order. The source
    // passed has no influence, as no default rule has a source pattern.
    const RiskLevel risk = assess_risk(tool, input);
    for (std::size_t i = 0; i < settings.rules.size(); ++i)
      if (auto_approve_rule_matches(settings.rules[i], tool, risk, "claude")) return static_cast<int>(i + 1);
    return 0;
  };
  const nlohmann::json none;
  EXPECT_EQ(allowed_by("Read", none), 1);
  EXPECT_EQ(allowed_by("read", none), 1);
  EXPECT_EQ(allowed_by("READ", none), 1);
  // The pattern Read has no star, so the longer name is not covered whatever its risk.
  EXPECT_EQ(allowed_by("ReadFile", none), 0);
  // Rule 2 names Glob but stops at Low, and Glob is rated Medium, so the request is not approved.
  EXPECT_EQ(allowed_by("Glob", {{"pattern", "*"}}), 0);
  EXPECT_EQ(allowed_by("Bash", {{"command", "ls -la"}}), 3);
  EXPECT_EQ(allowed_by("Bash", {{"command", "git stash"}}), 0);
  // The name fits rule 3, but an option that writes a file lifts the rating to Medium, above that
  // rule's limit.
  EXPECT_EQ(allowed_by("Bash", {{"command", "find . -fprint out"}}), 0);
  EXPECT_EQ(allowed_by("Bash", {{"command", "git diff --output=f"}}), 0);
  // Rule 7 is run_command*, whose star covers the final s. run_shell_command does not begin that
  // way and is matched by rule 8.
  EXPECT_EQ(allowed_by("run_commands", {{"commands", {"ls"}}}), 7);
  EXPECT_EQ(allowed_by("run_shell_command", {{"command", "ls -la"}}), 8);
  EXPECT_EQ(allowed_by("run_shell_command", {{"command", "rm -rf x"}}), 0);
}

TEST(TimeoutActions, ReadingAndBehavior) {
  // Name and behavior differ in one case: pass_to_client is the name, passthrough the behavior it
  // yields.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"deny", "deny"}, {"allow", "allow"}, {"pass_to_client", "passthrough"}};
  for (const auto& [name, behavior] : good) {
    auto a = tools::parse_timeout_action(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(tools::timeout_action_name(*a), name);
    EXPECT_EQ(tools::timeout_action_behavior(*a), behavior);
  }
  // Names are read exactly: a behavior is no substitute for a name, and neither a capital letter
  // nor a trailing space is forgiven, unlike tool patterns, which ignore ASCII case.
  for (const char* bad : {"passthrough", "Deny", "", "allow "}) EXPECT_FALSE(tools::parse_timeout_action(bad)) << bad;
}
