/*
 * Checks the helpers below the installer one by one: quoting, matching of paths and ids in JSON
 * lists, reading and writing configs, locating folders and programs, and the stable copy of the
 * hook program. Pure functions run through tables of inputs and expected results, while those that
 * use the disk work in the folders of an InstallerRig. Where a test changes the rig's variables,
 * folders or host, it takes rig.env() again before the next expectation.
 */
#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "tools/hook_installer.h"
#include "tools/installer_rig.h"

using namespace nimbet;
using namespace nimbet::tools;
using nimbet::test::InstallerRig;
using nimbet::test::put;
using nimbet::test::slurp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// For valid literals only, as the result is dereferenced unchecked. Comparing parsed values makes
// spacing and member order irrelevant; tests that care about the exact text use slurp instead.
Json parse(std::string_view s) { return *json::parse(s); }
}  // namespace

TEST(InstallerHelpers, QuoteCommandLineFollowsWindowsRules) {
  // Backslashes are doubled only in front of a quote, be it one in the text or the closing one. In
  // the third case two backslashes before a quote become four, and a fifth escapes the quote
  // itself. The path in the fourth case keeps its single backslashes, and an empty argument still
  // yields a pair of quotes.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\Users\user\x.exe)", R"("C:\Users\user\x.exe")"},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_command_line(in), out) << in;
}

TEST(InstallerHelpers, PathEntriesCompareByComponents) {
  const std::string folder = "/h/.nimbet/plugins/openclaw";
  // Doubled separators, a dot component, a separator at the end and backslashes in place of
  // slashes make no difference.
  for (const char* same : {"/h/.nimbet/plugins/openclaw/", "/h//.nimbet/./plugins/openclaw", "\\h\\.nimbet\\plugins\\openclaw",
                           "/h/.nimbet/plugins/openclaw"}) {
    EXPECT_TRUE(same_path(same, folder)) << same;
  }
  // Letter case and the leading root do count, and neither a parent nor a child folder matches.
  for (const char* other : {"/h/.nimbet/plugins/OpenClaw", "h/.nimbet/plugins/openclaw", "/h/.nimbet/plugins",
                            "/h/.nimbet/plugins/openclaw/x"}) {
    EXPECT_FALSE(same_path(other, folder)) << other;
  }
  // Two spellings of the same folder are in the list, and both must go in one call. The number is
  // no path and has to survive, as do the foreign entries in their order.
  Json paths = parse(R"(["/x", 5, "/h//.nimbet/./plugins/openclaw/", "\\h\\.nimbet\\plugins\\openclaw", "/y"])");
  EXPECT_TRUE(has_path_entry(paths, folder));
  remove_path_entries(paths, folder);
  EXPECT_EQ(paths, parse(R"(["/x", 5, "/y"])"));
  EXPECT_FALSE(has_path_entry(paths, folder));
  // Only lists are searched: an object does not match, even with the very path as a member's
  // value.
  EXPECT_FALSE(has_path_entry(parse(R"({"a":"/h/.nimbet/plugins/openclaw"})"), folder));

  // Ids match as a whole and by letter case, so "Nimbet" stays while both copies of "nimbet" go.
  Json ids = parse(R"(["a", "nimbet", 1, "Nimbet", "nimbet"])");
  EXPECT_TRUE(has_plugin_id(ids));
  remove_plugin_id(ids);
  EXPECT_EQ(ids, parse(R"(["a", 1, "Nimbet"])"));
  // Here a string only has to contain the plugin's name. The object stays although it mentions the
  // name, since only strings are treated as references.
  Json refs = parse(R"(["file:///h/.config/opencode/plugins/nimbet-hook.mjs", "mine", {"x":"nimbet-hook"}])");
  EXPECT_TRUE(has_managed_plugin_ref(refs));
  remove_managed_plugin_refs(refs);
  EXPECT_EQ(refs, parse(R"(["mine", {"x":"nimbet-hook"}])"));
  EXPECT_FALSE(has_managed_plugin_ref(refs));
}

TEST(InstallerHelpers, ManagedEntriesAreThoseThatRunTheHookProgram) {
  // True means that the entry belongs to the user and is kept. One managed command in the hooks
  // list makes the whole entry ours, even with ./mine.sh beside it. If hooks is a list, it decides
  // alone and an outer command is ignored; if it is missing or of another type, the outer command
  // decides. An entry without a command string is the user's.
  const std::pair<const char*, bool> cases[] = {
      {R"({"hooks":[{"command":"'/h/.nimbet/bin/nimbet-hook' --source 'x'","type":"command"}],"matcher":""})", false},
      {R"({"hooks":[],"matcher":"Bash"})", true},
      {R"({"command":5})", true},
      {R"({"matcher":"x"})", true},
      {R"({"hooks":[{"command":"./mine.sh"},{"command":"/opt/nimbet-hook"}]})", false},
      {R"({"command":"/old/nimbet-hook --source reasonix"})", false},
      {R"({"hooks":{"command":"nimbet-hook"},"command":"nimbet-hook"})", false},
      {R"({"hooks":[{"command":"./mine.sh"}],"command":"nimbet-hook"})", true},
      {R"("nimbet-hook")", true},
  };
  for (const auto& [entry, kept] : cases) EXPECT_EQ(is_unmanaged_hook_entry(parse(entry)), kept) << entry;
  EXPECT_TRUE(is_managed_hook_command("x nimbet-hook y"));
  EXPECT_FALSE(is_managed_hook_command("nimbet_hook"));
}

TEST(InstallerHelpers, ReadJsonConfigReadsOnlyWhatExists) {
  InstallerRig rig;
  const fs::path dir = rig.home;
  // A missing file reads as an empty object, so a first install needs no special case.
  EXPECT_EQ(*read_json_config(dir / "missing.json"), Json::object());

  // A file that exists but is empty is an error, not an empty config.
  put(dir / "empty.json", "");
  auto empty = read_json_config(dir / "empty.json");
  ASSERT_FALSE(empty);
  // rfind with position 0 tests for a prefix, which leaves the rest of the parser's message open.
  EXPECT_EQ(empty.error().rfind((dir / "empty.json").string() + " is not valid JSON: EOF while parsing", 0), 0u)
      << empty.error();

  // An array at the root is read without complaint; judging the shape is left to the callers.
  put(dir / "array.json", "[1,{\"a\":2}]");
  EXPECT_EQ(*read_json_config(dir / "array.json"), parse("[1,{\"a\":2}]"));

  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(read_json_config(dir / "folder.json").error(),
            "failed to read " + (dir / "folder.json").string() + ": Is a directory");
  // The link points to itself and cannot be resolved. That must surface as an error, because only
  // a file that is really missing may read as {}.
  fs::create_symlink("loop.json", dir / "loop.json");
  EXPECT_EQ(read_json_config(dir / "loop.json").error(),
            "failed to read " + (dir / "loop.json").string() + ": Too many levels of symbolic links");
}

TEST(InstallerHelpers, WriteJsonConfigSortsMembersAndKeepsValues) {
  InstallerRig rig;
  const fs::path p = rig.home / "new" / "dir" / "s.json";
  ASSERT_TRUE(write_json_config(p, parse(R"({"b":1,"a":{}})")));
  // Missing parent folders are created, members are sorted, the indent is two spaces, and no line
  // break ends the file.
  EXPECT_EQ(slurp(p), "{\n  \"a\": {},\n  \"b\": 1\n}");

  // These values are easily altered by a rewrite: the largest unsigned 64-bit number would lose
  // digits as a double, 1.0 could turn into 1, and é could come out as an escape.
  const std::string values = R"({"z":[0.5,1.0,-3,18446744073709551615,"é","tab\there"],"a":{"y":[],"x":null}})";
  put(p, values);
  ASSERT_TRUE(write_json_config(p, *read_json_config(p)));
  EXPECT_EQ(slurp(p),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": []\n  },\n  \"z\": [\n    0.5,\n    1.0,\n    -3,\n"
            "    18446744073709551615,\n    \"é\",\n    \"tab\\there\"\n  ]\n}");
}

TEST(InstallerHelpers, WriteJsonConfigKeepsModeAndLinks) {
  InstallerRig rig;
  const fs::path target = rig.home / "dotfiles" / "settings.json";
  put(target, "{}");
  fs::permissions(target, fs::perms(0600));
  const fs::path link = rig.home / ".claude" / "settings.json";
  fs::create_directories(link.parent_path());
  // The target is relative to the folder of the link, not to the working directory, so the writer
  // has to resolve it from there.
  fs::create_symlink("../dotfiles/settings.json", link);

  // Replacing the file at the link's own path would turn the link into a plain file and leave the
  // target stale. The new text must land in the target, with its 0600 mode kept.
  ASSERT_TRUE(write_json_config(link, parse(R"({"k":1})")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "{\n  \"k\": 1\n}");
  EXPECT_EQ(test::mode_of(target), 0600u);
  // No temporary file is left beside either.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator{}), 1);
}

TEST(InstallerHelpers, RemoveManagedJsonHooksKeepsTheUsersEntries) {
  InstallerRig rig;
  const fs::path p = rig.home / "s.json";
  const std::string ours = R"({"hooks":[{"command":"/x/nimbet-hook --source y","type":"command"}],"matcher":""})";
  const std::string mine = R"({"hooks":[{"command":"./mine.sh","type":"command"}],"matcher":"Bash"})";
  put(p, R"({"env":{"A":"1"},"hooks":{"PreToolUse":[)" + ours + "," + mine + R"(],"Stop":[)" + ours +
             R"(],"Odd":{"x":1},"Empty":[]}})");
  ASSERT_TRUE(remove_managed_json_hooks(p));
  // Stop held only our entry, so the event goes with it, and the list that was empty from the
  // start goes too. Odd is no list and is left as it was.
  EXPECT_EQ(*read_json_config(p), parse(R"({"env":{"A":"1"},"hooks":{"PreToolUse":[)" + mine + R"(],"Odd":{"x":1}}})"));

  // Once the last event is gone, the hooks member itself is removed.
  put(p, R"({"hooks":{"Stop":[)" + ours + "]}}");
  ASSERT_TRUE(remove_managed_json_hooks(p));
  EXPECT_EQ(slurp(p), "{}");

  // Nothing to do: nothing is written (or created).
  for (const char* text : {R"([1,2])", R"({"hooks":[1]})", R"({"a":1})", "{}"}) {
    put(p, text);
    // Equal text alone could also come from a rewrite; the unchanged inode shows that the file was
    // not replaced.
    const auto inode = test::inode_of(p);
    ASSERT_TRUE(remove_managed_json_hooks(p)) << text;
    EXPECT_EQ(slurp(p), text);
    EXPECT_EQ(test::inode_of(p), inode);
  }
  ASSERT_TRUE(remove_managed_json_hooks(rig.home / "none.json"));
  EXPECT_FALSE(fs::exists(rig.home / "none.json"));
  // Valid JSON of an unexpected shape is passed over quietly, but text that does not parse is
  // reported.
  put(p, "{");
  EXPECT_NE(remove_managed_json_hooks(p).error().find(" is not valid JSON: "), std::string::npos);
}

TEST(InstallerHelpers, LocationsFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string hermes, openclaw_config, openclaw_state;
  };
  InstallerRig rig;
  const std::string h = rig.home.string();
  // An empty variable counts as unset. The byte \xff never occurs in UTF-8, and that value of
  // HERMES_HOME falls back to the default. The state folder also moves the config file, so /s
  // gives /s/openclaw.json, unless OPENCLAW_CONFIG_PATH names the file itself; that in turn leaves
  // the state folder alone.
  const Case cases[] = {
      {{}, h + "/.hermes", h + "/.openclaw/openclaw.json", h + "/.openclaw"},
      {{{"HERMES_HOME", ""}, {"OPENCLAW_CONFIG_PATH", ""}, {"OPENCLAW_STATE_DIR", ""}},
       h + "/.hermes",
       h + "/.openclaw/openclaw.json",
       h + "/.openclaw"},
      {{{"HERMES_HOME", "/opt/hermes"}, {"OPENCLAW_STATE_DIR", "/s"}}, "/opt/hermes", "/s/openclaw.json", "/s"},
      {{{"HERMES_HOME", "/bad\xff"}, {"OPENCLAW_CONFIG_PATH", "/c.json"}, {"OPENCLAW_STATE_DIR", "/s"}},
       h + "/.hermes",
       "/c.json",
       "/s"},
  };
  for (const auto& c : cases) {
    rig.vars = c.vars;
    const auto env = rig.env();
    EXPECT_EQ(hermes_home(env), c.hermes);
    EXPECT_EQ(openclaw_config_path(env), c.openclaw_config);
    EXPECT_EQ(openclaw_state_dir(env), c.openclaw_state);
  }
  // This still carries the variables of the last case, yet the folders below stay under the home.
  const auto env = rig.env();
  EXPECT_EQ(pi_extension_dir(env), rig.home / ".pi/agent/extensions/nimbet");
  EXPECT_EQ(cline_hooks_dir(env), rig.home / ".cline/hooks");
  EXPECT_EQ(openclaw_plugin_dir(env), rig.home / ".nimbet/plugins/openclaw");
  EXPECT_EQ(cline_legacy_hooks_dir(env), rig.home / "Documents/Cline/Hooks");
  rig.folders.documents_dir = "/docs";
  EXPECT_EQ(documents_dir(rig.env()), "/docs");
  // Without a home folder /tmp takes its place, and the path of the stable copy follows.
  rig.folders.home.reset();
  EXPECT_EQ(user_home(rig.env()), "/tmp");
  EXPECT_EQ(stable_hook_copy_path(rig.env()), "/tmp/.nimbet/bin/nimbet-hook");
}

TEST(InstallerHelpers, ProgramsOnPathAndEditorExtensions) {
  InstallerRig rig;
  const fs::path a = rig.root.path() / "a", b = rig.root.path() / "b";
  put(b / "kilocode", "x");
  fs::create_directories(a / "kilo");  // a folder is no program
  // The extra colons produce empty entries at the start, in the middle and at the end, which must
  // be skipped. Folder a comes first but holds only a directory named kilo, so the search goes on
  // to b and the second name.
  rig.vars["PATH"] = "::" + a.string() + "::" + b.string() + ":";
  constexpr std::string_view kKilo[] = {"kilo", "kilocode"};
  EXPECT_EQ(find_on_path(rig.env(), kKilo), b / "kilocode");
  rig.vars.erase("PATH");
  EXPECT_FALSE(find_on_path(rig.env(), kKilo));

  const fs::path hermes = rig.root.path() / "hh";
  EXPECT_FALSE(find_hermes_exe(rig.env(), hermes));
  put(hermes / "hermes-agent/venv/bin/hermes", "x");
  EXPECT_EQ(find_hermes_exe(rig.env(), hermes), hermes / "hermes-agent/venv/bin/hermes");

  EXPECT_FALSE(cline_extension_installed(rig.env()));
  // The match begins at the start of the folder name and ignores letter case: "other.cline" fails,
  // "Cline.Cline" passes.
  fs::create_directories(rig.home / ".vscode/extensions/other.cline-1.0.0");
  EXPECT_FALSE(cline_extension_installed(rig.env()));
  fs::create_directories(rig.home / ".vscode/extensions/Cline.Cline-3.0.0");
  EXPECT_TRUE(cline_extension_installed(rig.env()));
  // The first match has to go, or the next check would pass without looking at the other editor's
  // folder or the second extension id.
  fs::remove_all(rig.home / ".vscode");
  fs::create_directories(rig.home / ".windsurf/extensions/saoudrizwan.claude-dev-2.1.0");
  EXPECT_TRUE(cline_extension_installed(rig.env()));
}

TEST(InstallerHelpers, FindsTheHookProgramBesideTheRunningProgram) {
  InstallerRig rig;
  const fs::path r = rig.root.path();
  fs::remove(rig.app_dir / "nimbet-hook");
  EXPECT_FALSE(find_hook_program(rig.env()));

  // A folder or an empty file with the prefixed name is passed over.
  fs::create_directories(rig.app_dir / "nimbet-hook-x86_64-dir");
  put(rig.app_dir / "nimbet-hook-empty", "");
  EXPECT_FALSE(find_hook_program(rig.env()));
  put(rig.app_dir / "binaries" / "nimbet-hook-x86_64-linux", "#!/bin/sh\n");
  EXPECT_EQ(find_hook_program(rig.env()), rig.app_dir / "binaries" / "nimbet-hook-x86_64-linux");
  // The plain name wins in any of the four folders, in their order.
  put(r / "Resources" / "nimbet-hook", "x");
  EXPECT_EQ(find_hook_program(rig.env()), r / "Resources" / "nimbet-hook");
  put(rig.app_dir / "Resources" / "nimbet-hook", "x");
  EXPECT_EQ(find_hook_program(rig.env()), rig.app_dir / "Resources" / "nimbet-hook");
  put(rig.app_dir / "nimbet-hook", "x");
  EXPECT_EQ(find_hook_program(rig.env()), rig.app_dir / "nimbet-hook");

  // Development layout: <x>/binaries first.
  rig.host.exe = r / "dev" / "target" / "release" / "nimbet";
  put(r / "dev" / "target" / "release" / "nimbet-hook", "x");
  put(r / "dev" / "binaries" / "nimbet-hook-x86_64-unknown-linux-gnu", "x");
  EXPECT_EQ(find_hook_program(rig.env()), r / "dev" / "binaries" / "nimbet-hook-x86_64-unknown-linux-gnu");
  // The search starts from the running program's path; when that is unknown, nothing is found,
  // although the files are still there.
  rig.host.exe.reset();
  EXPECT_FALSE(find_hook_program(rig.env()));
}

TEST(InstallerHelpers, StableCopyIsRenewedBesideTheOldOne) {
  InstallerRig rig;
  const auto env = rig.env();
  auto copy = stable_hook_copy(env, rig.app_dir / "nimbet-hook");
  // Stops the test if there is no copy, since the lines below dereference it.
  ASSERT_EQ(copy, rig.stable_copy());
  EXPECT_EQ(test::mode_of(*copy), 0755u);
  EXPECT_EQ(slurp(*copy), slurp(rig.app_dir / "nimbet-hook"));
  // A hook running from the old copy keeps its file: the new one is another file.
  const auto first = test::inode_of(*copy);
  put(rig.app_dir / "nimbet-hook", "#!/bin/sh\necho new\n");
  ASSERT_TRUE(stable_hook_copy(env, rig.app_dir / "nimbet-hook"));
  // The path is the same as before, but it now leads to a different inode.
  EXPECT_NE(test::inode_of(*copy), first);
  EXPECT_EQ(slurp(*copy), "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::mode_of(*copy), 0755u);
  // No copy: a missing program, or a file where the folder should be.
  EXPECT_FALSE(stable_hook_copy(env, rig.app_dir / "gone"));
  // The existing bin folder must go first, so that a plain file can take its name.
  fs::remove_all(rig.home / ".nimbet");
  put(rig.home / ".nimbet" / "bin", "file");
  EXPECT_FALSE(stable_hook_copy(env, rig.app_dir / "nimbet-hook"));
}
