/*
 * Checks the readers that take text, ids, paths and messages out of a hook's JSON payload. Payload
 * literals are parsed by `j`, handed to a reader and compared with the expected value.
 * `std::nullopt` stands for no usable text, which the tables keep apart from an empty string that
 * was really there. The user-message test also reads back the log line its reader writes, so the
 * reader has to run before `slurp`.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bin/nimbet_hook/util.h"
#include "fakes/temp_dir.h"

using namespace nimbet::hook;
using nimbet::test::TempDir;

namespace {

Json j(const char* text) { return Json::parse(text); }

// A file that can't be opened gives an empty string, the same as an empty file; the log test then
// fails at its search for a blank.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Readers, TextForms) {
  // Scalars become their JSON text and strings come back untrimmed, so `""` is a found, empty
  // text. Null, arrays and objects have none.
  const std::pair<const char*, OptText> cases[] = {
      {"42", "42"}, {"false", "false"}, {"\" a \"", " a "}, {"\"\"", ""}, {"-1.5", "-1.5"},
      {"null", std::nullopt}, {"[]", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value_as_string(j(value)), expected) << value;
  EXPECT_EQ(first_string_of_keys(j(R"({"a":null,"b":"x"})"), {"a", "b"}), "x");
  EXPECT_EQ(first_string_of_keys(j(R"({"a":{},"b":[1]})"), {"a", "b"}), std::nullopt);
  EXPECT_EQ(first_string_of_keys(j(R"(["a"])"), {"a"}), std::nullopt);
}

TEST(Readers, ContentText) {
  // Parts are trimmed, blank ones dropped and the rest joined by a newline. When nothing is left,
  // the result is no text rather than an empty one.
  const std::pair<const char*, OptText> cases[] = {
      {R"([" hi ","  ",{"text":"there"}])", "hi\nthere"},
      {R"(["  ","\t"])", std::nullopt},
      {"5", std::nullopt},
      {R"("  x ")", "x"},
      {R"("   ")", std::nullopt},
      // A present member of another type stops at that member.
      {R"([{"text":1,"content":"no"},{"message":"yes"}])", "yes"},
      {R"([3,null,{"content":" c "}])", "c"},
  };
  for (const auto& [value, expected] : cases) {
    const Json v = j(value);
    EXPECT_EQ(content_text(&v), expected) << value;
  }
  EXPECT_EQ(content_text(nullptr), std::nullopt);
}

TEST(Readers, FlattenPreview) {
  EXPECT_EQ(flatten_preview("a  \n\n\tb c"), "a b c");
  EXPECT_EQ(flatten_preview("  \u3000x\u00a0y  "), "x y");
  EXPECT_EQ(flatten_preview(std::string(181, 'a')), std::string(180, 'a') + "\u2026");
  EXPECT_EQ(flatten_preview(std::string(180, 'a')), std::string(180, 'a'));
  std::string cjk;
  // The limit counts characters, not bytes: this one takes 3 bytes in UTF-8, so 540 of the 543
  // bytes stay and no character is split.
  for (int i = 0; i < 181; ++i) cjk += "字";
  EXPECT_EQ(flatten_preview(cjk), cjk.substr(0, 180 * 3) + "\u2026");
}

TEST(Readers, ElementTexts) {
  // Blank strings are dropped, while values of other types stay as compact JSON, null included.
  // Kept strings aren't trimmed, and object keys come out sorted.
  EXPECT_EQ(element_texts(j(R"(["ls","  ",3,null])")), (std::vector<std::string>{"ls", "3", "null"}));
  EXPECT_EQ(element_texts(j(R"([" a ",{"b":1,"a":[]}])")), (std::vector<std::string>{" a ", R"({"a":[],"b":1})"}));
}

TEST(ToolUseId, DerivedIdVectors) {
  // A derived id is session, turn, tool and 12 hex digits of a hash over the input, with `-` for a
  // missing turn and `default` for a missing session. The literal digits pin the hash and the way
  // the input is serialised.
  EXPECT_EQ(tool_use_id(j(R"({"session_id":"s1","tool_input":{"command":"ls"}})"), "Bash"),
            Json("s1:-:Bash:237e5d4fcd4c"));
  EXPECT_EQ(tool_use_id(j("{}"), "Read"), Json("default:-:Read:9e34c11348fb"));
  // Key order of the input does not matter; one more blank inside a string does.
  const Json a = j(R"({"session_id":"s","turn_id":"t","tool_input":{"b":1,"a":"x y"}})");
  const Json b = j(R"({"tool_input":{"a":"x y","b":1},"turn_id":"t","session_id":"s"})");
  const Json c = j(R"({"session_id":"s","turn_id":"t","tool_input":{"b":1,"a":"x  y"}})");
  EXPECT_EQ(tool_use_id(a, "T"), tool_use_id(b, "T"));
  EXPECT_NE(tool_use_id(a, "T"), tool_use_id(c, "T"));
  EXPECT_TRUE(tool_use_id(a, "T").get<std::string>().starts_with("s:t:T:"));
  // A present null input hashes as "null", as a missing one does; toolInput is read too.
  EXPECT_EQ(tool_use_id(j(R"({"tool_input":null})"), "X"), tool_use_id(j("{}"), "X"));
  EXPECT_NE(tool_use_id(j(R"({"toolInput":{"a":1}})"), "X"), tool_use_id(j("{}"), "X"));
}

TEST(ToolUseId, PlacesInOrderSkippingValuesWithoutText) {
  // The places are ranked: `tool_use_id` beats `generation_id`, and `tool_call.id` beats
  // `timestamp`. Null, arrays and objects are passed over, so the fourth payload gets down to
  // timestamp 7, returned as the string `7`. An expected `nullptr` is JSON null: without a tool
  // name no id can be derived.
  const std::pair<const char*, Json> without_tool[] = {
      {R"({"tool_use_id":"t1","generation_id":"g"})", "t1"},
      {R"({"generation_id":7})", "7"},
      {R"({"tool_use_id":null,"generation_id":"x"})", "x"},
      {R"({"tool_use_id":[],"toolUseId":{},"generation_id":null,"timestamp":7})", "7"},
      {R"({"tool_call":{"id":"c1"},"timestamp":"ts"})", "c1"},
      {R"({"tool_result":{"id":true}})", "true"},
      {R"({"tool_use_id":null})", nullptr},
      {"{}", nullptr},
      {"[1]", nullptr},
  };
  for (const auto& [payload, expected] : without_tool)
    EXPECT_EQ(tool_use_id(j(payload), std::nullopt), expected) << payload;
  // With a tool name the derived id takes over where no place has a text.
  EXPECT_EQ(tool_use_id(j(R"({"session_id":"s1","tool_use_id":null,"generation_id":{},"tool_input":{"command":"ls"}})"), "Bash"),
            Json("s1:-:Bash:237e5d4fcd4c"));
  EXPECT_TRUE(tool_use_id(j(R"({"tool_use_id":null})"), "Read").get<std::string>().starts_with("default:-:Read:"));
}

TEST(Readers, ProjectPath) {
  const std::pair<const char*, OptText> cases[] = {
      {R"({"cwd":"  ","path":"/p"})", "/p"},
      {R"({"workspaceFolders":[{"uri":"file:///home/u/app"}]})", "/home/u/app"},
      {R"({"workspace":{"uri":"file://localhost/C:/w"}})", "/C:/w"},
      {R"({"root":5})", std::nullopt},
      {R"({"cwd":"file://"})", ""},
      {R"({"cwd":"file://localhost"})", ""},
      {R"({"cwd":" /a b "})", "/a b"},
      {R"({"cwd":"file:/"})", "file:/"},
      {R"({"project":{"cwd":"/pc"},"workspace_roots":["/r"]})", "/pc"},
      {R"({"workspace_roots":[5,"  ","/r1","/r2"]})", "/r1"},
      {R"({"cwd":"%20/x"})", "%20/x"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(project_path(j(payload)), expected) << payload;
}

TEST(Readers, LastUserMessageAndItsLogLine) {
  struct Case {
    const char* payload;
    const char* event;
    OptText text;
    std::string line;
  };
  // An empty `last_user_message` counts as found and hides `prompt`. `message` is read for
  // UserPromptSubmit but not for Stop. An empty `turn.messages` hides the outer list, so that
  // payload ends as missing. Line breaks stay in the returned text and are flattened in the
  // preview.
  const Case cases[] = {
      {R"({"prompt":"x"})", "E", "x", R"([src] last_user_message source=direct key=prompt event=E preview="x")"},
      {R"({"last_user_message":"","prompt":"p"})", "E", "",
       R"([src] last_user_message source=direct key=last_user_message event=E preview="")"},
      {R"({"prompt":{"text":" hi "}})", "E", "hi",
       R"([src] last_user_message source=nested key=/prompt/text event=E preview="hi")"},
      {R"({"message":"m"})", "UserPromptSubmit", "m",
       R"([src] last_user_message source=event key=message event=UserPromptSubmit preview="m")"},
      {R"({"message":"m"})", "Stop", std::nullopt, "[src] last_user_message source=missing event=Stop keys=message"},
      {R"({"messages":[{"role":"User","content":[{"type":"text","text":"run tests"}]},{"role":"assistant","content":"ok"}]})",
       "E", "run tests", R"([src] last_user_message source=messages event=E preview="run tests")"},
      {R"({"turn":{"messages":[]},"messages":[{"role":"user","content":"x"}]})", "E", std::nullopt,
       "[src] last_user_message source=missing event=E keys=messages, turn"},
      {R"({"messages":[{"type":"user","text":" multi\nline "}]})", "E", "multi\nline",
       R"([src] last_user_message source=messages event=E preview="multi line")"},
      {R"({"query":3})", "E", "3", R"([src] last_user_message source=direct key=query event=E preview="3")"},
      {"[]", "E", std::nullopt, "[src] last_user_message source=missing event=E keys="},
  };
  for (const auto& c : cases) {
    // A new directory for each case means a new log, so the comparison below also proves that
    // exactly one line was written.
    TempDir dir;
    const std::string log = (dir.path() / "hook.log").string();
    EXPECT_EQ(last_user_message("src", c.event, j(c.payload), log), c.text) << c.payload;
    const std::string written = slurp(log);
    // The first field of the log line isn't compared; the check starts after the first blank.
    const auto blank = written.find(' ');
    ASSERT_NE(blank, std::string::npos) << c.payload;
    EXPECT_EQ(written.substr(blank + 1), c.line + "\n") << c.payload;
  }
}

TEST(Readers, LastAssistantMessage) {
  struct Case {
    const char* source;
    const char* payload;
    OptText expected;
  };
  // The source name decides which keys are read: `assistant_response` works for kiro and not for
  // claude. In a reasonix list the last assistant message wins, a message without a role counts as
  // one, and the role's case doesn't matter. Parts are joined untrimmed, and a `text` of another
  // type hides the `content` beside it.
  const Case cases[] = {
      {"claude", R"({"last_assistant_message":""})", ""},
      {"reasonix", R"({"messages":[{"role":"assistant","content":"a"},{"content":" done "}]})", " done "},
      {"reasonix", R"({"messages":[{"role":"assistant","content":"a"},{"role":"tool","content":"t"}]})", "a"},
      {"reasonix", R"({"messages":[{"role":"Assistant","content":[" x ",{"text":"y"},{"content":"z"},{"text":1,"content":"w"}]}]})",
       " x \ny\nz"},
      {"reasonix", R"({"turn":{"messages":{}},"messages":[{"content":"m"}]})", std::nullopt},
      {"kiro", R"({"assistant_response":"  "})", std::nullopt},
      {"kiro", R"({"assistant_response":" r "})", " r "},
      {"claude", R"({"assistant_response":"r"})", std::nullopt},
      {"cline", R"({"turn":{"outputText":"out"}})", "out"},
      {"gemini", R"({"prompt_response":"g"})", "g"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(last_assistant_message(c.source, j(c.payload)), c.expected) << c.source << " " << c.payload;
}
