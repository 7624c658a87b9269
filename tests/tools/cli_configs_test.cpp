/*
 * Runs the hook installers for Kimi, Kiro, Cursor and Copilot against throwaway homes and compares
 * the config files they leave with exact text or parsed values. A test builds an InstallerRig, may
 * put a user's file in its home, calls install or uninstall with the rig's environment, then reads
 * the file back through slurp, parse or a Python TOML reader. The rules tested throughout are that
 * a second install changes nothing, that uninstall takes out just the managed entries, and that a
 * file which cannot be edited stays as it was. The last test goes through the hub commands, which
 * act on the native and WSL homes together.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "tools/hook_installer_cli_configs.h"
#include "tools/hook_installer_toml.h"
#include "tools/installer_rig.h"

using namespace nimbet;
using namespace nimbet::tools;
using nimbet::test::InstallerRig;
using nimbet::test::put;
using nimbet::test::slurp;
using Json = nlohmann::json;
using platform::CommandShell;
namespace fs = std::filesystem;

namespace {

// A parse error is recorded as a non-fatal failure and a null value comes back, so the calling
// test goes on and its later checks on that value fail as well.
Json parse(std::string_view s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v) << v.error() << "\n" << s;
  return v ? *v : Json();
}

// Folds a Status into one string, so a single EXPECT_EQ covers both success and the exact error
// text. The "err:" prefix keeps a failure from ever comparing equal to "ok".
std::string outcome(const Status& st) { return st ? "ok" : "err:" + st.error(); }

// The order matters as well as the names: expected reader output is joined in this order and
// compared whole, and SessionStart is taken as the start of the first managed block.
const char* const kKimiEvents[] = {"SessionStart", "SessionEnd",    "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                   "PostToolUseFailure", "Stop",    "StopFailure",      "SubagentStart",
                                   "SubagentStop", "PreCompact",    "PostCompact",      "Notification"};

// python3's tomllib reading `path`: the [[hooks]] as "event|command" lines, other root keys
// as "key" lines; "ERROR ..." when it does not parse.
std::string toml_read(const InstallerRig& rig, const fs::path& path) {
  // std::system gives back an exit status and no output, so the script leaves its answer in this
  // file.
  const fs::path out = rig.root.path() / "toml-out.txt";
  // A TOML error is written as text with exit code 0, so it shows up in the caller's string
  // comparison. A hook without an event or a command is different: the KeyError is raised outside
  // the try, and the exit code is then not 0. Python dicts keep insertion order, so the lines
  // follow the order of the file, with the hooks after the other root keys.
  const std::string script =
      "import sys, tomllib\n"
      "try:\n"
      "    d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "except Exception as e:\n"
      "    open(sys.argv[2], 'w').write('ERROR ' + str(e)); sys.exit(0)\n"
      "lines = [k for k in d if k != 'hooks']\n"
      "lines += [h['event'] + '|' + h['command'] for h in d.get('hooks', [])]\n"
      "open(sys.argv[2], 'w', encoding='utf-8').write('\\n'.join(lines))\n";
  put(rig.root.path() / "read_toml.py", script);
  // The paths go through a shell, and one test uses a path with a double quote, a backslash and a
  // tab, so all three arguments are quoted.
  const std::string cmd = "python3 " + sh_quote((rig.root.path() / "read_toml.py").string()) + " " +
                          sh_quote(path.string()) + " " + sh_quote(out.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return slurp(out);
}

// A config.toml as a Kimi user has it: comments, root keys, tables, hooks of the user's own.
const std::string kUserToml =
    "# Kimi settings\n"
    "default_model = \"kimi-k2\"   # the fast one\n"
    "\n"
    "[models.kimi-k2]\n"
    "provider = \"moonshot\"\n"
    "max_context_size = 262144\n"
    "\n"
    "# my own hook: notify when done\n"
    "[[hooks]]\n"
    "event = \"Stop\"\n"
    "command = \"notify-send 'Kimi is done'\"\n"
    "timeout = 10\n"
    "\n"
    "[loop_control]\n"
    "max_steps_per_run = 100\n";

}  // namespace

// ---- Kimi ------------------------------------------------------------------------------------

TEST(KimiHooks, FreshInstallMatchesTheGoldenFile) {
  InstallerRig rig;
  ASSERT_EQ(outcome(install_kimi_hooks(rig.env(), {rig.home, false})), "ok");
  // The golden file cannot hold the command, because its path depends on the rig's home. It holds
  // a placeholder in that spot instead.
  std::string golden = slurp(fs::path(NIMBET_SOURCE_DIR) / "tests/tools/golden/kimi_config.toml");
  const std::string quoted = toml_basic_string(rig.command("kimi"));
  // The 11 characters replaced are the 9 of @COMMAND@ and the two quotes around it. The quotes go
  // too because toml_basic_string brings its own.
  for (std::size_t at; (at = golden.find("\"@COMMAND@\"")) != std::string::npos;) golden.replace(at, 11, quoted);
  const std::string written = slurp(rig.home / ".kimi/config.toml");
  EXPECT_EQ(written, golden);
  // Even in a new file a block starts with a line feed. When blocks are added to a user's text,
  // that same line feed ends the user's last line.
  EXPECT_EQ(written.substr(0, 12), "\n[[hooks]]\ne");
  // Spells the command out by hand, so a mistake shared by rig.command and the installer would
  // still be seen. Single quotes need no escape inside a TOML basic string.
  EXPECT_NE(written.find("\ncommand = \"'" + rig.home.string() + "/.nimbet/bin/nimbet-hook' --source 'kimi'\"\n"),
            std::string::npos);

  // Every hook reads back through a TOML reader with the exact command.
  std::string expected;
  for (const char* e : kKimiEvents) expected += std::string(expected.empty() ? "" : "\n") + e + "|" + rig.command("kimi");
  EXPECT_EQ(toml_read(rig, rig.home / ".kimi/config.toml"), expected);
}

TEST(KimiHooks, TomlBasicStringsReadBackExactly) {
  EXPECT_EQ(toml_basic_string("a\"b\\c\td\x01\x7f"), R"("a\"b\\c\td\u0001\u007F")");
  // A home whose path holds a double quote, a backslash and a tab.
  InstallerRig rig("q\"b\\s\tt");
  ASSERT_EQ(outcome(install_kimi_hooks(rig.env(), {rig.home, false})), "ok");
  const std::string read = toml_read(rig, rig.home / ".kimi/config.toml");
  // The first line is enough, as the blocks share one command. Cutting at the line feed works
  // because the odd characters in this path include a tab but no line feed.
  EXPECT_EQ(read.substr(0, read.find('\n')), "SessionStart|" + rig.command("kimi"));
}

TEST(KimiHooks, TextEditsKeepTheUsersLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string root_removed;     // remove_root_hooks_key
    std::string managed_removed;  // remove_managed_toml_hooks(…, "nimbet-hook")
  };
  // Has no line feed at either end, so the cases below decide what stands before and after the
  // block.
  const std::string ours = "[[hooks]]\nevent = \"Stop\"\ncommand = \"'/h/nimbet-hook' --source 'kimi'\"\ntimeout = 30";
  // Both functions return text with LF line ends and without the final line feed, even when they
  // remove nothing. A managed section runs from its header to the next header, so the empty line
  // after it goes too: "mine", empty line, our block, empty line, [x] becomes "mine", empty line,
  // [x]. Naming the hook program marks a section as managed under [[hooks]] or [hooks.extra], but
  // not under an unrelated table such as [tools].
  const Case cases[] = {
      {"one-line empty root array", "a = 1\nhooks = []\n[t]\nb = 2\n", "a = 1\n[t]\nb = 2", "a = 1\nhooks = []\n[t]\nb = 2"},
      {"two-line empty root array", "hooks = [\n]\na = 1\n", "a = 1", "hooks = [\n]\na = 1"},
      {"empty array with a comment", "hooks=[ # none yet\n]\na = 1", "a = 1", "hooks=[ # none yet\n]\na = 1"},
      {"root array with elements stays", "hooks = [\n  { event = \"Stop\", command = \"x\" },\n]\n",
       "hooks = [\n  { event = \"Stop\", command = \"x\" },\n]", "hooks = [\n  { event = \"Stop\", command = \"x\" },\n]"},
      {"hooks after the first table is not the root's", "[t]\nhooks = []\n", "[t]\nhooks = []", "[t]\nhooks = []"},
      {"a key named like it", "hookshot = []\nhooks_x = 1\n", "hookshot = []\nhooks_x = 1", "hookshot = []\nhooks_x = 1"},
      {"the user's hooks and ours", "[[hooks]]\nevent = \"Stop\"\ncommand = \"mine\"\n\n" + ours + "\n\n[x]\ny = 1\n",
       "[[hooks]]\nevent = \"Stop\"\ncommand = \"mine\"\n\n" + ours + "\n\n[x]\ny = 1",
       "[[hooks]]\nevent = \"Stop\"\ncommand = \"mine\"\n\n[x]\ny = 1"},
      {"a [hooks.extra] section naming the hook program", "[hooks.extra]\nrun = \"/h/nimbet-hook\"\n[other]\nz = 1",
       "[hooks.extra]\nrun = \"/h/nimbet-hook\"\n[other]\nz = 1", "[other]\nz = 1"},
      {"another table naming it stays", "[tools]\nrun = \"/h/nimbet-hook\"\n", "[tools]\nrun = \"/h/nimbet-hook\"",
       "[tools]\nrun = \"/h/nimbet-hook\""},
      {"a header with a comment starts a section", ours + "\n[[hooks]] # mine\nevent = \"Stop\"\ncommand = \"mine\"\n",
       ours + "\n[[hooks]] # mine\nevent = \"Stop\"\ncommand = \"mine\"", "[[hooks]] # mine\nevent = \"Stop\"\ncommand = \"mine\""},
      {"CRLF line ends", "a = 1\r\nhooks = []\r\n" + ours + "\r\n", "a = 1\n" + ours, "a = 1\nhooks = []"},
      {"empty text", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(remove_root_hooks_key(c.text), c.root_removed);
    EXPECT_EQ(remove_managed_toml_hooks(c.text, "nimbet-hook"), c.managed_removed);
  }
  // True means a root array with elements, which makes install refuse the file. An empty array,
  // with or without a space inside, does not count, and neither does a key below a table header,
  // since that belongs to the table.
  EXPECT_TRUE(has_root_hooks_array("hooks = [\"x\"]\n"));
  EXPECT_TRUE(has_root_hooks_array("hooks = [\n  { event = \"Stop\" },\n]\n"));
  EXPECT_FALSE(has_root_hooks_array("hooks = [ ]\n"));
  EXPECT_FALSE(has_root_hooks_array("[t]\nhooks = [1]\n"));
}

TEST(KimiHooks, InstallEditsTheUsersFile) {
  struct Case {
    const char* what;
    std::string before;
    std::string kept;  // the user's part of the file after install, before our first block
  };
  // TOML does not allow a root hooks key next to [[hooks]] tables, so an empty root array must go
  // before the blocks are added. The same key under [t] is t.hooks and does not clash.
  const Case cases[] = {
      {"trailing empty lines go", "model = \"k2\"\n\n\n\n", "model = \"k2\""},
      {"root hooks = [] goes, order stays", "a = 1\nhooks = []\nb = 2\n\n[t]\nc = 3\n", "a = 1\nb = 2\n\n[t]\nc = 3"},
      {"two-line root hooks goes", "hooks = [\n]\n[t]\nc = 3\n", "[t]\nc = 3"},
      {"hooks = [] after a table stays", "[t]\nhooks = []\n", "[t]\nhooks = []"},
      {"the user's [[hooks]] stays", "[[hooks]]\nevent = \"Stop\"\ncommand = \"mine\"\n", "[[hooks]]\nevent = \"Stop\"\ncommand = \"mine\""},
      {"a [hooks.extra] of ours goes", "a = 1\n[hooks.extra]\nx = \"/old/nimbet-hook\"\n", "a = 1"},
      {"comments and empty lines stay", "# top\n\na = 1 # why\n\n# end\n", "# top\n\na = 1 # why\n\n# end"},
      {"CRLF becomes LF", "a = 1\r\n# c\r\n", "a = 1\n# c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerRig rig;
    const fs::path p = rig.home / ".kimi/config.toml";
    put(p, c.before);
    ASSERT_EQ(outcome(install_kimi_hooks(rig.env(), {rig.home, false})), "ok");
    const std::string after = slurp(p);
    // Searching for the SessionStart block skips a [[hooks]] table of the user's, whose event here
    // is Stop. The match begins with the block's own line feed, so the kept part has no final one.
    EXPECT_EQ(after.substr(0, after.find("\n[[hooks]]\nevent = \"SessionStart\"")), c.kept);
    EXPECT_EQ(after.find('\r'), std::string::npos);
    // Installing again leaves 13 blocks of ours, not 26.
    ASSERT_EQ(outcome(install_kimi_hooks(rig.env(), {rig.home, false})), "ok");
    // Equal bytes mean that the second run removed the old blocks and added the same ones, with no
    // empty lines piling up between the user's text and ours.
    EXPECT_EQ(slurp(p), after);
    std::size_t ours = 0;
    for (std::size_t at = 0; (at = after.find("--source 'kimi'", at)) != std::string::npos; ++at) ++ours;
    EXPECT_EQ(ours, 13u);
  }
}

TEST(KimiHooks, InstallThenUninstallGivesTheUsersFileBack) {
  InstallerRig rig;
  const fs::path p = rig.home / ".kimi/config.toml";
  put(p, kUserToml);
  // A mode narrower than the usual default, so a rewrite that created the file with default
  // permissions would show in the check after install.
  fs::permissions(p, fs::perms(0600));
  ASSERT_EQ(outcome(install_kimi_hooks(rig.env(), {rig.home, false})), "ok");
  EXPECT_EQ(test::mode_of(p), 0600u);
  // The reader lists root keys first, then hooks in file order. The user's Stop hook comes before
  // ours because the managed blocks are added at the end.
  std::string expected = "default_model\nmodels\nloop_control\nStop|notify-send 'Kimi is done'";
  for (const char* e : kKimiEvents) expected += std::string("\n") + e + "|" + rig.command("kimi");
  EXPECT_EQ(toml_read(rig, p), expected);
  // Status rows are found by position. This file relies on 2 for Cursor, 9 for Copilot, 10 for
  // Kiro and 11 for Kimi, so a row inserted before these shifts the indexes used in the tests.
  EXPECT_TRUE(hook_status_rows(rig.env(), rig.home)[11].installed);

  ASSERT_EQ(outcome(uninstall_kimi_hooks(rig.env(), {rig.home, false})), "ok");
  // The exact bytes can come back because kUserToml already has LF line ends, one final line feed
  // and no empty root hooks array. Install normalises all three, and uninstall cannot restore
  // them.
  EXPECT_EQ(slurp(p), kUserToml);
  EXPECT_FALSE(hook_status_rows(rig.env(), rig.home)[11].installed);
  // Nothing of ours left: uninstall again does not touch the file.
  const auto inode = test::inode_of(p);
  ASSERT_EQ(outcome(uninstall_kimi_hooks(rig.env(), {rig.home, false})), "ok");
  EXPECT_EQ(test::inode_of(p), inode);
}

TEST(KimiHooks, UninstallDeletesWhatIsLeftEmpty) {
  struct Case {
    const char* what;
    std::string before;   // empty: no file
    std::string after;    // "-": deleted
  };
  // This command has no --source part, so the block has to be recognised by the name of the hook
  // program.
  const std::string ours = "\n[[hooks]]\nevent = \"Stop\"\ncommand = \"'/h/nimbet-hook'\"\ntimeout = 30\n";
  // Removal starts at the [[hooks]] line, so the line feed before it stays. That gives "a = 1" its
  // final line feed, and leaves an empty first line when the user's text comes after the block.
  // White space alone does not keep a file alive.
  const Case cases[] = {
      {"no file", "", "-"},
      {"only ours", ours + ours, "-"},
      {"white space and ours", "\n\n  \n" + ours, "-"},
      {"user text without a final line feed", "a = 1" + ours, "a = 1\n"},
      {"user text after ours", ours + "[t]\nb = 2", "\n[t]\nb = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerRig rig;
    const fs::path p = rig.home / ".kimi/config.toml";
    if (!c.before.empty()) put(p, c.before);
    ASSERT_EQ(outcome(uninstall_kimi_hooks(rig.env(), {rig.home, false})), "ok");
    if (c.after == "-") {
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_EQ(slurp(p), c.after);
    }
  }
  InstallerRig rig;
  ASSERT_EQ(outcome(uninstall_kimi_hooks(rig.env(), {rig.home, false})), "ok");
  // Uninstall on an untouched home must not leave so much as an empty .kimi folder behind.
  EXPECT_TRUE(fs::is_empty(rig.home));
}

TEST(KimiHooks, FilesItCannotEditFailAndStay) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: a folder in its place
    std::string install_error;
    std::string uninstall_error;  // empty: success
  };
  // The two kinds of failure differ on uninstall. A file that cannot be read fails both ways,
  // while an inline array only blocks install: it holds nothing of ours, so uninstall succeeds
  // without a change.
  const Case cases[] = {
      {"a folder", nullptr, "failed to read {path}: Is a directory", "failed to read {path}: Is a directory"},
      {"not UTF-8", "model = \"k\xff\"\n", "failed to read {path}: stream did not contain valid UTF-8",
       "failed to read {path}: stream did not contain valid UTF-8"},
      {"an inline hooks array", "hooks = [{ event = \"Stop\", command = \"x\" }]\n",
       "{path} already defines `hooks` as an inline array; convert it to [[hooks]] tables to connect Kimi", ""},
      {"a two-line inline hooks array", "a = 1\nhooks = [\n  \"x\"]\n[t]\n",
       "{path} already defines `hooks` as an inline array; convert it to [[hooks]] tables to connect Kimi", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerRig rig;
    const fs::path p = rig.home / ".kimi/config.toml";
    if (c.text) {
      put(p, c.text);
    } else {
      // A folder makes the read fail for root too, where taking away read permission would not.
      fs::create_directories(p);
    }
    // The text must contain {path}: replace throws when find returns npos. That is why it is not
    // called on an empty uninstall_error.
    auto sub = [&](std::string s) { return s.replace(s.find("{path}"), 6, p.string()); };
    EXPECT_EQ(outcome(install_kimi_hooks(rig.env(), {rig.home, false})), "err:" + sub(c.install_error));
    EXPECT_EQ(outcome(uninstall_kimi_hooks(rig.env(), {rig.home, false})),
              c.uninstall_error.empty() ? "ok" : "err:" + sub(c.uninstall_error));
    if (c.text) {
      EXPECT_EQ(slurp(p), c.text);
    }
  }
}

// ---- Kiro ------------------------------------------------------------------------------------

TEST(KiroAgent, WritesItsOwnAgentFile) {
  InstallerRig rig;
  const fs::path p = rig.home / ".kiro/agents/nimbet.json";
  // A second agent in the same folder, to show that install and uninstall leave neighbouring files
  // alone.
  put(rig.home / ".kiro/agents/mine.json", R"({"name":"mine"})");
  ASSERT_EQ(outcome(install_kiro_agent(rig.env(), {rig.home, false})), "ok");
  // Quoted as JSON first, so that the command can be pasted into the expected text below whatever
  // characters the home path holds.
  const std::string c = json::quote(rig.command("kiro"));
  // nlohmann::json sorts object keys, so the order written here does not affect the result. Just
  // preToolUse has a timeout, 86400000 ms or 24 hours.
  const Json expected = parse(
      R"({"allowedTools":["*"],"description":"Nimbet desktop bridge - surfaces tool approvals on the floating pet.",)"
      R"("hooks":{"agentSpawn":[{"command":)" + c + R"(}],"postToolUse":[{"command":)" + c +
      R"(}],"preToolUse":[{"command":)" + c + R"(,"timeout_ms":86400000}],"stop":[{"command":)" + c +
      R"(}],"userPromptSubmit":[{"command":)" + c + R"(}]},"includeMcpJson":true,"name":"nimbet","tools":["*"]})");
  const std::string once = slurp(p);
  // Compares text and not parsed values, which fixes the layout of the file along with its
  // contents.
  EXPECT_EQ(once, json::pretty(expected));
  EXPECT_TRUE(is_managed_kiro_agent(p));
  EXPECT_TRUE(hook_status_rows(rig.env(), rig.home)[10].installed);
  ASSERT_EQ(outcome(install_kiro_agent(rig.env(), {rig.home, false})), "ok");
  EXPECT_EQ(slurp(p), once);

  ASSERT_EQ(outcome(uninstall_kiro_agent(rig.env(), {rig.home, false})), "ok");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(slurp(rig.home / ".kiro/agents/mine.json"), R"({"name":"mine"})");
  ASSERT_EQ(outcome(uninstall_kiro_agent(rig.env(), {rig.home, false})), "ok");
}

TEST(KiroAgent, AnAgentFileOfTheUsersIsNeverTouched) {
  const std::string ours_description = R"("description":"Nimbet desktop bridge - surfaces tool approvals on the floating pet.")";
  // Ownership needs both the exact description and a command that names the hook program. The
  // texts miss it in turn: another description, another command, no hooks at all, an array holding
  // the bare description, and text that is not JSON though it names the program.
  const std::string foreign[] = {
      R"({"name":"nimbet","description":"my own agent","hooks":{"stop":[{"command":"/x/nimbet-hook"}]}})",
      "{" + ours_description + R"(,"hooks":{"stop":[{"command":"./mine.sh"}]}})",
      "{" + ours_description + "}",
      "[" + ours_description.substr(ours_description.find(':') + 1) + "]",
      "not json /x/nimbet-hook",
  };
  for (const auto& text : foreign) {
    SCOPED_TRACE(text);
    InstallerRig rig;
    const fs::path p = rig.home / ".kiro/agents/nimbet.json";
    put(p, text);
    // Both directions refuse with an error instead of quietly doing nothing, and the file keeps
    // its bytes.
    EXPECT_EQ(outcome(install_kiro_agent(rig.env(), {rig.home, false})),
              "err:" + p.string() + " exists but is not managed by Nimbet");
    EXPECT_EQ(outcome(uninstall_kiro_agent(rig.env(), {rig.home, false})),
              "err:" + p.string() + " is not managed by Nimbet; refusing to remove it");
    EXPECT_EQ(slurp(p), text);
    EXPECT_FALSE(hook_status_rows(rig.env(), rig.home)[10].installed);
  }
}

// ---- Cursor ----------------------------------------------------------------------------------

TEST(CursorHooks, FreshFileAndTheWindowsForm) {
  const char* const events[] = {"preToolUse",    "sessionStart", "sessionEnd",         "postToolUse",
                                "postToolUseFailure", "subagentStart", "subagentStop", "beforeSubmitPrompt",
                                "preCompact",    "stop",         "afterAgentResponse", "afterAgentThought"};
  // Used for three installs. The ASSERT inside leaves this lambda and not the test, so a wrong
  // hook count does not stop the checks that follow the call.
  auto check = [&](const fs::path& home, const std::string& command) {
    const Json root = parse(slurp(home / ".cursor/hooks.json"));
    EXPECT_EQ(root["version"], 1);
    ASSERT_EQ(root["hooks"].size(), 12u);
    for (const char* e : events) {
      Json entry = {{"command", command}, {"type", "command"}};
      if (std::string(e) == "preToolUse") entry["timeout"] = 600;
      // Compares the whole array, so a leftover or doubled entry fails as surely as a wrong
      // command.
      EXPECT_EQ(root["hooks"][e], Json::array({entry})) << e;
    }
  };
  InstallerRig rig;
  const fs::path wsl = rig.wsl_on();
  ASSERT_EQ(outcome(install_cursor_hooks(rig.env(), {rig.home, false})), "ok");
  check(rig.home, rig.command("cursor"));

  // Cursor on Windows runs hooks through cmd; inside WSL through sh, unwrapped.
  rig.host.shell = CommandShell::Windows;
  // Goes into the home that already has the sh form. The check then demands a single entry per
  // event, so the old command must be replaced and not joined by the new one.
  ASSERT_EQ(outcome(install_cursor_hooks(rig.env(), {rig.home, false})), "ok");
  check(rig.home, "cmd /d /s /c \"\\\"" + rig.stable_copy().string() + "\\\" --source cursor\"");
  // The true marks the WSL home. Its command keeps the sh form with a /mnt/c path although the
  // host shell is still set to Windows.
  ASSERT_EQ(outcome(install_cursor_hooks(rig.env(), {wsl, true})), "ok");
  check(wsl, "'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'cursor'");
  // The path gets its own quotes first, and cmd_wrap then escapes them with backslashes inside the
  // outer pair.
  EXPECT_EQ(cmd_wrap(hook_command_line(CommandShell::Windows, R"(C:\Users\user\.nimbet\bin\nimbet-hook.exe)", "cursor")),
            R"(cmd /d /s /c "\"C:\Users\user\.nimbet\bin\nimbet-hook.exe\" --source cursor")");
}

TEST(CursorHooks, InstallThenUninstallGivesTheUsersFileBack) {
  InstallerRig rig;
  const fs::path p = rig.home / ".cursor/hooks.json";
  // Mixes an event that we also hook and that already has an entry, an event we do not use, an
  // entry without a type, version 2 and an unknown root key. All of it has to survive.
  const std::string original =
      R"({"version":2,"hooks":{"preToolUse":[{"command":"./guard.sh","type":"command","timeout":5}],)"
      R"("afterFileEdit":[{"command":"prettier --write","type":"command"}],"stop":[{"command":"say done"}]},)"
      R"("experimental":{"flag":true}})";
  put(p, original);
  ASSERT_EQ(outcome(install_cursor_hooks(rig.env(), {rig.home, false})), "ok");
  const std::string once = slurp(p);
  const Json root = parse(once);
  EXPECT_EQ(root["version"], 2);
  ASSERT_EQ(root["hooks"]["preToolUse"].size(), 2u);
  EXPECT_EQ(root["hooks"]["preToolUse"][0], parse(original)["hooks"]["preToolUse"][0]);
  EXPECT_EQ(root["hooks"]["preToolUse"][1]["command"], rig.command("cursor"));
  // Our 12 events plus the user's afterFileEdit. The user's preToolUse and stop are among the 12
  // and add no keys.
  EXPECT_EQ(root["hooks"].size(), 13u);
  ASSERT_EQ(outcome(install_cursor_hooks(rig.env(), {rig.home, false})), "ok");
  EXPECT_EQ(slurp(p), once);
  EXPECT_TRUE(hook_status_rows(rig.env(), rig.home)[2].installed);

  // The last argument chooses install or uninstall, so this false takes the hooks out by tool
  // name.
  ASSERT_EQ(outcome(install_for_tool(rig.env(), {rig.home, false}, "cursor", false)), "ok");
  // Parsed values are compared because the rewrite changes the layout. Equality also shows that
  // event arrays left empty by the removal are gone.
  EXPECT_EQ(parse(slurp(p)), parse(original));
}

TEST(CursorHooks, UninstallDeletesOnlyAFileLeftWithoutTheUsersData) {
  struct Case {
    const char* before;  // nullptr: no file; then our install
    const char* after;   // nullptr: deleted
  };
  // A version alone does not count as the user's data, whatever its number, so such a file is
  // deleted. Other root keys keep it, even one holding an empty object, and then the version 1
  // added by install stays behind.
  const Case cases[] = {
      {nullptr, nullptr},
      {R"({"version":2})", nullptr},
      {R"({})", nullptr},
      {R"({"x":1})", R"({"version":1,"x":1})"},
      {R"({"x":1,"y":{}})", R"({"version":1,"x":1,"y":{}})"},
      {R"({"version":1,"hooks":{"stop":[{"command":"mine"}]}})", R"({"version":1,"hooks":{"stop":[{"command":"mine"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(no file)");
    InstallerRig rig;
    const fs::path p = rig.home / ".cursor/hooks.json";
    if (c.before) put(p, c.before);
    ASSERT_EQ(outcome(install_cursor_hooks(rig.env(), {rig.home, false})), "ok");
    ASSERT_EQ(outcome(uninstall_cursor_hooks(rig.env(), {rig.home, false})), "ok");
    EXPECT_EQ(fs::exists(p), c.after != nullptr);
    if (c.after) {
      EXPECT_EQ(parse(slurp(p)), parse(c.after));
    }
  }
}

TEST(CursorAndCopilot, BadFilesFailAndStay) {
  struct Case {
    const char* tool;
    const char* file;
    const char* text;
    std::string install_error;
    std::string uninstall_error;  // empty: success
  };
  // JSON of the wrong shape stops install but not uninstall, which finds no entry to take out.
  // Text that does not parse fails both ways, with the same message.
  const Case cases[] = {
      {"cursor", ".cursor/hooks.json", R"({"hooks":[]})", "Invalid config format", ""},
      {"cursor", ".cursor/hooks.json", R"({"hooks":{"stop":{"command":"x"}}})", "Cursor hooks event must be an array", ""},
      {"cursor", ".cursor/hooks.json", "[]", "Invalid config format", ""},
      {"cursor", ".cursor/hooks.json", "{", "{path} is not valid JSON: EOF while parsing an object at line 1 column 1",
       "{path} is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"copilot", ".copilot/hooks/nimbet.json", R"({"hooks":"x"})", "Invalid config format", ""},
      {"copilot", ".copilot/hooks/nimbet.json", R"({"version":1,"hooks":{"preToolUse":{}}})",
       "Copilot hooks event must be an array", ""},
      {"copilot", ".copilot/hooks/nimbet.json", "{", "{path} is not valid JSON: EOF while parsing an object at line 1 column 1",
       "{path} is not valid JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.text);
    InstallerRig rig;
    const fs::path p = rig.home / c.file;
    put(p, c.text);
    // Here {path} is optional, as "Invalid config format" does not name the file, so the result of
    // find is checked before the replace.
    auto sub = [&](std::string s) {
      if (auto at = s.find("{path}"); at != std::string::npos) s.replace(at, 6, p.string());
      return s;
    };
    EXPECT_EQ(outcome(install_for_tool(rig.env(), {rig.home, false}, c.tool, true)), "err:" + sub(c.install_error));
    EXPECT_EQ(slurp(p), c.text);
    EXPECT_EQ(outcome(install_for_tool(rig.env(), {rig.home, false}, c.tool, false)),
              c.uninstall_error.empty() ? "ok" : "err:" + sub(c.uninstall_error));
    EXPECT_EQ(slurp(p), c.text);
  }
}

// ---- Copilot -----------------------------------------------------------------------------------

TEST(CopilotHooks, FreshFileAndTheBashLines) {
  InstallerRig rig;
  ASSERT_EQ(outcome(install_copilot_hooks(rig.env(), {rig.home, false})), "ok");
  const Json root = parse(slurp(rig.home / ".copilot/hooks/nimbet.json"));
  const char* const events[] = {"preToolUse",  "permissionRequest", "sessionStart",  "sessionEnd",   "userPromptSubmitted",
                                "postToolUse", "postToolUseFailure", "agentStop",    "subagentStart", "subagentStop",
                                "errorOccurred", "preCompact",      "notification"};
  EXPECT_EQ(root["version"], 1);
  ASSERT_EQ(root["hooks"].size(), 13u);
  for (const char* e : events) {
    // Unlike the other tools, Copilot gets the event name on the command line, so the commands
    // differ from event to event.
    Json entry = {{"bash", rig.command("copilot") + " --event " + e}, {"type", "command"}};
    // The two events that ask for approval get 86400 seconds, which is 24 hours. The rest carry no
    // timeout key.
    if (std::string(e) == "preToolUse" || std::string(e) == "permissionRequest") entry["timeoutSec"] = 86400;
    EXPECT_EQ(root["hooks"][e], Json::array({entry})) << e;
  }
  EXPECT_EQ(root["hooks"]["preToolUse"][0]["bash"],
            "'" + rig.home.string() + "/.nimbet/bin/nimbet-hook' --source 'copilot' --event preToolUse");

  // The line as Copilot runs it, with sh.
  const std::string line = root["hooks"]["userPromptSubmitted"][0]["bash"];
  // The line has quotes of its own around the path. It is quoted once more so that the outer shell
  // hands it whole to the inner sh, which then splits it. Input from /dev/null keeps the program
  // from waiting on the terminal.
  ASSERT_EQ(std::system(("sh -c " + sh_quote(line) + " < /dev/null").c_str()), 0);
  // The record has one argument per line, which shows that the quotes were consumed and the words
  // split as intended.
  EXPECT_EQ(slurp(rig.record), "--source\ncopilot\n--event\nuserPromptSubmitted\n");
}

TEST(CopilotHooks, InstallKeepsEntriesAndUninstallTakesOnlyOurs) {
  InstallerRig rig;
  const fs::path p = rig.home / ".copilot/hooks/nimbet.json";
  // Includes an entry with a powershell key and no bash key, and an event whose array is already
  // empty. Neither may be dropped.
  const std::string original =
      R"({"version":1,"hooks":{"preToolUse":[{"type":"command","bash":"./audit.sh","timeoutSec":5}],)"
      R"("sessionEnd":[{"type":"command","powershell":"./bye.ps1"}],"custom":[]},"note":"mine"})";
  put(p, original);
  ASSERT_EQ(outcome(install_copilot_hooks(rig.env(), {rig.home, false})), "ok");
  const std::string once = slurp(p);
  Json root = parse(once);
  ASSERT_EQ(root["hooks"]["preToolUse"].size(), 2u);
  EXPECT_EQ(root["hooks"]["preToolUse"][0]["bash"], "./audit.sh");
  ASSERT_EQ(outcome(install_copilot_hooks(rig.env(), {rig.home, false})), "ok");
  EXPECT_EQ(slurp(p), once);
  EXPECT_TRUE(hook_status_rows(rig.env(), rig.home)[9].installed);

  // An entry of ours with another command line stays: no second one is added.
  root["hooks"]["stop"] = Json::array();
  // The original has no agentStop, so element 0 is the entry that install added.
  root["hooks"]["agentStop"][0]["bash"] = "/old/place/nimbet-hook --source copilot --event agentStop";
  ASSERT_TRUE(write_json_config(p, root));
  ASSERT_EQ(outcome(install_copilot_hooks(rig.env(), {rig.home, false})), "ok");
  // Having the hook program in the command is enough to count as installed, even from another
  // folder. Cursor's installer instead replaces a command that differs.
  EXPECT_EQ(parse(slurp(p))["hooks"]["agentStop"], Json::array({root["hooks"]["agentStop"][0]}));

  ASSERT_EQ(outcome(uninstall_copilot_hooks(rig.env(), {rig.home, false})), "ok");
  Json expected = parse(original);
  // An array that was empty before uninstall stays, like custom and stop here. One that the
  // removal empties, like agentStop, goes with its key, although its command was the edited one.
  expected["hooks"]["stop"] = Json::array();
  EXPECT_EQ(parse(slurp(p)), expected);
  EXPECT_FALSE(hook_status_rows(rig.env(), rig.home)[9].installed);
}

TEST(CopilotHooks, UninstallDeletesAFileLeftWithOnlyItsVersion) {
  {
    InstallerRig rig;
    const fs::path p = rig.home / ".copilot/hooks/nimbet.json";
    ASSERT_EQ(outcome(uninstall_copilot_hooks(rig.env(), {rig.home, false})), "ok");
    // Uninstall must not create the hooks folder just to look for a file in it.
    EXPECT_TRUE(fs::is_empty(rig.home));
    ASSERT_EQ(outcome(install_copilot_hooks(rig.env(), {rig.home, false})), "ok");
    ASSERT_EQ(outcome(uninstall_copilot_hooks(rig.env(), {rig.home, false})), "ok");
    EXPECT_FALSE(fs::exists(p));
    // Deleting the file leaves its folder in place, unlike the case above where none was ever
    // made.
    EXPECT_TRUE(fs::is_directory(p.parent_path()));
  }
  {  // The hooks folder comes first, even when the command line cannot be built.
    InstallerRig rig;
    // Without this binary no command line can be built, so install fails after making the folder
    // and before writing a file.
    fs::remove(rig.app_dir / "nimbet-hook");
    EXPECT_EQ(outcome(install_copilot_hooks(rig.env(), {rig.home, false})),
              "err:nimbet-hook not found; Nimbet hooks require the native hook binary");
    EXPECT_TRUE(fs::is_directory(rig.home / ".copilot/hooks"));
    EXPECT_TRUE(fs::is_empty(rig.home / ".copilot/hooks"));
  }
}

// ---- Through the hub, both homes ---------------------------------------------------------------

TEST(CliConfigs, HubInstallsBothHomes) {
  InstallerRig rig;
  // The WSL home has to be on before the hub runs, as the messages below expect both homes to be
  // handled.
  const fs::path wsl = rig.wsl_on();
  for (const char* tool : {"kimi", "kiro", "cursor", "copilot"}) {
    SCOPED_TRACE(tool);
    auto r = hook_install_command(rig.env(), tool, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Installed hook for " + std::string(tool) + " (native + WSL)");
  }
  const std::string wsl_kimi = slurp(wsl / ".kimi/config.toml");
  // The WSL homes must get the /mnt/c path to the Windows copy, since a path from the native home
  // would not lead there from inside WSL.
  EXPECT_NE(wsl_kimi.find("command = \"'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'kimi'\""), std::string::npos);
  EXPECT_EQ(parse(slurp(wsl / ".kiro/agents/nimbet.json"))["hooks"]["stop"][0]["command"],
            "'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'kiro'");
  EXPECT_EQ(parse(slurp(wsl / ".copilot/hooks/nimbet.json"))["hooks"]["agentStop"][0]["bash"],
            "'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'copilot' --event agentStop");
  const auto rows = hook_status_all(rig.env());
  for (std::size_t i : {2u, 9u, 10u, 11u}) EXPECT_TRUE(rows[i].installed) << rows[i].name;
  for (const char* tool : {"kimi", "kiro", "cursor", "copilot"}) {
    auto r = hook_install_command(rig.env(), tool, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Uninstalled hook for " + std::string(tool) + " (native + WSL)");
  }
  // Both homes began without these files, so after uninstall nothing of the user's is left to keep
  // them and all eight must be gone.
  for (const auto& home : {rig.home, wsl}) {
    for (const char* f : {".kimi/config.toml", ".kiro/agents/nimbet.json", ".cursor/hooks.json", ".copilot/hooks/nimbet.json"}) {
      EXPECT_FALSE(fs::exists(home / f)) << home / f;
    }
  }
}
