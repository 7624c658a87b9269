/*
 * Checks the plugin installer shared by OpenCode and Kilo Code against a temporary home. An
 * install writes the script, removes an older .js copy and lists the script's file URL in
 * opencode.json, where OpenCode also gets "ask" permission rules; an uninstall takes the script
 * and its reference away. Further tests cover the refresh of installed scripts, the choice of
 * configuration folder, and ensure_passthrough_rule, which adds a single permission rule. A table
 * of hosts lets the same checks run for both tools, with a new rig for each.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/json_reader.h"
#include "core/log.h"
#include "tools/hook_installer_opencode.h"
#include "tools/installer_rig.h"

using namespace nimbet;
using namespace nimbet::tools;
using nimbet::test::InstallerRig;
using nimbet::test::inode_of;
using nimbet::test::put;
using nimbet::test::slurp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string shipped_script() {
  return slurp(fs::path(NIMBET_SOURCE_DIR) / "src/tools/plugins/opencode/nimbet-hook.mjs");
}

// What differs between the two tools: folder name, display name, schema address, the exact error
// texts, and the functions to call. The pointers let one test body serve both.
struct Host {
  const char* id;
  const char* display;
  const char* schema;
  const char* invalid;
  const char* not_array;
  Status (*install)(const InstallerEnv&);
  Status (*uninstall)(const InstallerEnv&);
};

// OpenCode must stay first, because UninstallGivesBackTheUsersFile uses kHosts[0] for it.
const Host kHosts[] = {
    {"opencode", "OpenCode", "https://opencode.ai/config.json", "Invalid opencode.json",
     "opencode.json `plugin` must be an array", install_opencode_plugin, uninstall_opencode_plugin},
    {"kilo", "Kilo Code", "https://app.kilo.ai/config.json", "Invalid Kilo opencode.json",
     "Kilo opencode.json `plugin` must be an array", install_kilo_plugin, uninstall_kilo_plugin},
};

// `id` doubles as the folder name under .config, for the configuration as well as the plugin.
fs::path config_of(const InstallerRig& rig, const Host& h) { return rig.home / ".config" / h.id / "opencode.json"; }
fs::path plugin_of(const InstallerRig& rig, const Host& h) {
  return rig.home / ".config" / h.id / "plugins" / "nimbet-hook.mjs";
}
std::string url_of(const InstallerRig& rig, const Host& h) { return "file://" + plugin_of(rig, h).string(); }

// Folds value and error into one string, so that a table can state either outcome; the prefix
// keeps an error from passing for a value.
std::string outcome(const Result<std::string>& r) { return r ? *r : "err:" + r.error(); }

}  // namespace

TEST(OpencodeInstaller, FreshInstallWritesTheScriptAndRegistersIt) {
  for (const auto& h : kHosts) {
    SCOPED_TRACE(h.id);
    // The apostrophe and the spaces in the home's name must reach the script path, the URL and the
    // log unchanged.
    InstallerRig rig("it's a home");
    put(rig.home / ".config" / h.id / "plugins/nimbet-hook.js", "old");
    // Capturing has to begin before the install, or its log lines would be missed.
    log::Capture capture;
    ASSERT_TRUE(h.install(rig.env()));

    EXPECT_EQ(slurp(plugin_of(rig, h)), shipped_script());
    // The text built into the program must equal the source file, not just the copy on disk.
    EXPECT_EQ(opencode_plugin_script(), shipped_script());
    EXPECT_FALSE(fs::exists(rig.home / ".config" / h.id / "plugins/nimbet-hook.js"));
    // The braces around the URL make a one-element array. Comparing the whole root shows that
    // nothing else was written.
    Json expected = {{"$schema", h.schema}, {"plugin", {url_of(rig, h)}}};
    // Kilo Code gets no permission rules from its install.
    if (std::string(h.id) == "opencode") {
      expected["permission"] = {{"bash", "ask"}, {"edit", "ask"}, {"task", "ask"}, {"webfetch", "ask"}};
    }
    EXPECT_EQ(test::parse_json(slurp(config_of(rig, h))), expected);
    const fs::path dir = rig.home / ".config" / h.id / "plugins";
    // The full list is compared, so an extra line fails, and so does registering before the files
    // are installed.
    EXPECT_EQ(capture.texts("hook_installer"),
              (std::vector<std::string>{
                  "[hook_installer] installing " + std::string(h.display) + " plugin dir=" + dir.string(),
                  "[hook_installer] registering " + std::string(h.display) + " plugin config=" +
                      config_of(rig, h).string() + " url=" + url_of(rig, h)}));
  }
}

// Each entry of ours gives way to the current file, at the place of the first one; the
// user's entries and every other member stay.
TEST(OpencodeInstaller, ReinstallLeavesOneCurrentReference) {
  for (const auto& h : kHosts) {
    SCOPED_TRACE(h.id);
    InstallerRig rig;
    const fs::path config = config_of(rig, h);
    // Two of the five entries are ours, known by file name although their folders differ. The one
    // at index 1 becomes the current URL, the one at index 3 goes, and four entries remain. The
    // wrong-typed "$schema" and the 7 check that odd values are left alone.
    put(config, R"({"$schema":5,"plugin":["opencode-wakatime","file:///h/.config/opencode/plugins/nimbet-hook.js",)"
                R"("./mine.js","file:///elsewhere/nimbet-hook.mjs",7],"mcp":{"x":{"type":"local"}}})");
    ASSERT_TRUE(h.install(rig.env()));
    // A second run must find the URL it wrote and leave a single reference.
    ASSERT_TRUE(h.install(rig.env()));
    const Json root = test::parse_json(slurp(config));
    EXPECT_EQ(root["plugin"], Json::array({"opencode-wakatime", url_of(rig, h), "./mine.js", 7}));
    EXPECT_EQ(root["$schema"], 5);
    EXPECT_EQ(root["mcp"], test::parse_json(R"({"x":{"type":"local"}})"));
  }
}

// Four keys are managed: bash, edit, task and webfetch. A plain "allow", an unknown word or a
// missing rule becomes "ask"; "deny" and a table of patterns stay, even one whose "*" is "allow".
// "read" is not among the four and keeps its "allow".
TEST(OpencodeInstaller, AskRulesReplaceOnlyAllowsAndGaps) {
  InstallerRig rig;
  const fs::path config = rig.home / ".config/opencode/opencode.json";
  put(config, R"({"permission":{"bash":"allow","edit":{"*":"allow","rm *":"deny"},"webfetch":"deny","task":"maybe",)"
              R"("read":"allow"}})");
  ASSERT_TRUE(install_opencode_plugin(rig.env()));
  EXPECT_EQ(test::parse_json(slurp(config))["permission"],
            test::parse_json(R"({"bash":"ask","edit":{"*":"allow","rm *":"deny"},"webfetch":"deny","task":"ask","read":"allow"})"));

  // The first value has rules of wrong types, which count as gaps, and lacks webfetch, which is
  // added. The other two are no objects at all.
  for (const char* rules : {R"({"bash":5,"task":null,"edit":"ask"})", R"("ask")", "[1]"}) {
    SCOPED_TRACE(rules);
    // Overwrites the file on every round, so the rounds do not build on one another although they
    // share a rig.
    put(config, std::string(R"({"permission":)") + rules + "}");
    ASSERT_TRUE(install_opencode_plugin(rig.env()));
    const Json permission = test::parse_json(slurp(config))["permission"];
    if (test::parse_json(rules).is_object()) {
      EXPECT_EQ(permission, test::parse_json(R"({"bash":"ask","task":"ask","edit":"ask","webfetch":"ask"})"));
    } else {
      EXPECT_EQ(permission, test::parse_json(rules));  // not ours to reshape
    }
  }
}

TEST(OpencodeInstaller, RefusedFilesStayAsTheyWere) {
  for (const auto& h : kHosts) {
    const fs::path rel = fs::path(".config") / h.id / "opencode.json";
    // The first two errors are complete messages; the third is the part that follows the file's
    // path, recognised below by its first words. JSON comments are refused because a rewrite would
    // have to drop them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1,2]", h.invalid},
        {R"({"plugin":"nimbet"})", h.not_array},
        {"{\n  // mine\n  \"plugin\": []\n}", "is not valid JSON: "},
    };
    for (const auto& [text, error] : cases) {
      SCOPED_TRACE(std::string(h.id) + " " + text);
      InstallerRig rig;
      const fs::path config = rig.home / rel;
      put(config, text);
      const auto inode = inode_of(config);
      auto st = h.install(rig.env());
      ASSERT_FALSE(st);
      if (error.starts_with("is not")) {
        // The parser adds its own detail after the colon, so only the beginning is compared.
        EXPECT_EQ(st.error().rfind(config.string() + " " + error, 0), 0u) << st.error();
      } else {
        EXPECT_EQ(st.error(), error);
      }
      EXPECT_EQ(slurp(config), text);
      EXPECT_EQ(inode_of(config), inode);
      // The script is already written when the configuration is refused, so a failed install can
      // leave the file without a reference to it.
      EXPECT_EQ(slurp(plugin_of(rig, h)), shipped_script());
    }
  }
}

// An older file that cannot go would load beside the new one: the install says so.
TEST(OpencodeInstaller, AnOldScriptThatCannotBeRemovedFailsTheInstall) {
  InstallerRig rig;
  const fs::path legacy = rig.home / ".config/opencode/plugins/nimbet-hook.js";
  // A folder with the old script's name stands in for a file that cannot be deleted. It is empty,
  // yet the installer must report it and not remove it.
  fs::create_directories(legacy);
  auto st = install_opencode_plugin(rig.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "failed to remove " + legacy.string() + ": Is a directory");
  // The failure comes before the registration, so no configuration is created.
  EXPECT_FALSE(fs::exists(rig.home / ".config/opencode/opencode.json"));
}

TEST(OpencodeInstaller, UninstallGivesBackTheUsersFile) {
  // The rules for bash, edit, webfetch and task are already settled, so the install has no cause
  // to change them. That is what allows the whole file to come back after the uninstall, which
  // does not undo rules.
  const std::string users = R"({"$schema":"https://opencode.ai/config.json","model":"anthropic/x",)"
                            R"("plugin":["opencode-wakatime","./local.js"],)"
                            R"("permission":{"bash":{"*":"ask","git *":"allow"},"edit":"deny","webfetch":"ask",)"
                            R"("task":{"*":"deny"}},"mcp":{"s":{"type":"remote","url":"http://x"}},)"
                            R"("provider":{"p":{"options":{"baseURL":"http://y"}}}})";
  for (const auto& h : kHosts) {
    SCOPED_TRACE(h.id);
    InstallerRig rig;
    const fs::path config = config_of(rig, h);
    put(config, users);
    ASSERT_TRUE(h.install(rig.env()));
    // With no earlier reference of ours to replace, the URL goes to the end of the list.
    EXPECT_EQ(test::parse_json(slurp(config))["plugin"], Json::array({"opencode-wakatime", "./local.js", url_of(rig, h)}));
    ASSERT_TRUE(h.uninstall(rig.env()));
    EXPECT_EQ(test::parse_json(slurp(config)), test::parse_json(users));
    EXPECT_FALSE(fs::exists(plugin_of(rig, h)));
  }
  {  // What install added to an empty home stays: the schema, the rules and the empty list.
    InstallerRig rig;
    ASSERT_TRUE(install_opencode_plugin(rig.env()));
    ASSERT_TRUE(uninstall_opencode_plugin(rig.env()));
    EXPECT_EQ(test::parse_json(slurp(config_of(rig, kHosts[0]))),
              test::parse_json(R"({"$schema":"https://opencode.ai/config.json","plugin":[],)"
                    R"("permission":{"bash":"ask","edit":"ask","task":"ask","webfetch":"ask"}})"));
  }
}

TEST(OpencodeInstaller, UninstallEdges) {
  {  // No configuration: the files go and that is all.
    InstallerRig rig;
    // Just the old script is there, without the current one; the uninstall has to clear both
    // names.
    put(rig.home / ".config/opencode/plugins/nimbet-hook.js", "old");
    ASSERT_TRUE(uninstall_opencode_plugin(rig.env()));
    EXPECT_FALSE(fs::exists(rig.home / ".config/opencode/plugins/nimbet-hook.js"));
    EXPECT_FALSE(fs::exists(rig.home / ".config/opencode/opencode.json"));
  }
  {  // A file that cannot be deleted stops the uninstall before the configuration.
    InstallerRig rig;
    const fs::path config = rig.home / ".config/opencode/opencode.json";
    const std::string text = R"({"plugin":["file:///x/nimbet-hook.mjs"]})";
    put(config, text);
    const fs::path stuck = rig.home / ".config/opencode/plugins/nimbet-hook.mjs";
    // A folder in the script's place makes the deletion fail.
    fs::create_directories(stuck);
    auto st = uninstall_opencode_plugin(rig.env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "failed to remove " + stuck.string() + ": Is a directory");
    // The reference stays, so the configuration still matches the script path that could not be
    // cleared, and a later uninstall can try again.
    EXPECT_EQ(slurp(config), text);
  }
  {  // A root of another kind is written back as it is.
    InstallerRig rig;
    put(rig.home / ".config/kilo/opencode.json", "[ 1 ]");
    ASSERT_TRUE(uninstall_kilo_plugin(rig.env()));
    // The value is the same, but the text is written out anew with two-space indentation and no
    // newline at the end.
    EXPECT_EQ(slurp(rig.home / ".config/kilo/opencode.json"), "[\n  1\n]");
  }
}

// A refresh is meant for scripts that are already there: with none it does nothing, and it does
// not touch the configuration in either case.
TEST(OpencodeInstaller, RefreshRewritesOnlyWhatIsInstalled) {
  InstallerRig rig;
  const fs::path dir = rig.home / ".config/opencode/plugins";
  ASSERT_TRUE(refresh_opencode_plugin(rig.env(), dir));
  EXPECT_FALSE(fs::exists(dir));

  // The old .js name counts as installed, so the refresh puts the current .mjs in its place.
  put(dir / "nimbet-hook.js", "old");
  put(rig.home / ".config/opencode/opencode.json", "{ \"plugin\": [] }");
  ASSERT_TRUE(refresh_opencode_plugin(rig.env(), dir));
  EXPECT_EQ(slurp(dir / "nimbet-hook.mjs"), shipped_script());
  EXPECT_FALSE(fs::exists(dir / "nimbet-hook.js"));
  // The empty list stays empty and the spacing survives: a refresh does not register the plugin
  // again.
  EXPECT_EQ(slurp(rig.home / ".config/opencode/opencode.json"), "{ \"plugin\": [] }");

  put(dir / "nimbet-hook.mjs", "stale");
  ASSERT_TRUE(refresh_opencode_plugin(rig.env(), dir));
  EXPECT_EQ(slurp(dir / "nimbet-hook.mjs"), shipped_script());
}

// The tools read $XDG_CONFIG_HOME/<tool> when it is absolute: the plugin goes where it loads,
// and the status row, the refresh and the rule commands look there too.
TEST(OpencodeInstaller, FollowsXdgConfigHome) {
  {
    InstallerRig rig;
    const fs::path xdg = rig.root.path() / "cfg";
    rig.vars["XDG_CONFIG_HOME"] = xdg.string();
    ASSERT_TRUE(install_kilo_plugin(rig.env()));
    // Both the configuration and the script move under the given folder, and the URL has to name
    // the new place.
    EXPECT_EQ(test::parse_json(slurp(xdg / "kilo/opencode.json"))["plugin"],
              Json::array({"file://" + (xdg / "kilo/plugins/nimbet-hook.mjs").string()}));
    EXPECT_FALSE(fs::exists(rig.home / ".config"));
    const auto rows = hook_status_rows(rig.env(), rig.home);
    const auto kilo = std::ranges::find(rows, std::string("Kilo Code"), &HookStatus::name);
    // Must stop the test here, because the lines below dereference the iterator.
    ASSERT_NE(kilo, rows.end());
    EXPECT_TRUE(kilo->installed);
    // The row's path is the script itself, not opencode.json.
    EXPECT_EQ(kilo->config_path, xdg / "kilo/plugins/nimbet-hook.mjs");
    // "wrote" is right after a fresh install because Kilo Code's install adds no rules.
    EXPECT_EQ(outcome(ensure_passthrough_rule(rig.env(), "kilo", "bash")), "wrote");
    EXPECT_EQ(test::parse_json(slurp(xdg / "kilo/opencode.json"))["permission"], test::parse_json(R"({"bash":"ask"})"));
  }
  {
    InstallerRig rig;
    // A relative value is ignored and the default under the home is used.
    rig.vars["XDG_CONFIG_HOME"] = "relative/cfg";
    ASSERT_TRUE(install_opencode_plugin(rig.env()));
    EXPECT_TRUE(fs::exists(rig.home / ".config/opencode/plugins/nimbet-hook.mjs"));
  }
}

// "wrote" means that the key had no rule, "already" that asking is in force, and "skipped" that
// the user decided otherwise or the value is not understood. The file may change in the first case
// alone.
TEST(OpencodeRuleCommand, OutcomesByWhatTheFileHolds) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* key;
    const char* outcome;
    const char* written;  // the file afterwards (nullptr: unchanged)
  };
  // Asking can be in force through the key, through its "*" pattern, or through a single "ask" for
  // all permissions. A pattern such as "git *" covers just some commands, so it is skipped. A
  // write adds "$schema" where it is missing, keeps the user's "mine", and ends with a newline.
  const Case cases[] = {
      {nullptr, "bash", "wrote",
       "{\n  \"$schema\": \"@SCHEMA@\",\n  \"permission\": {\n    \"bash\": \"ask\"\n  }\n}\n"},
      {R"({"model":"m","theme":{"x":1}})", "task", "wrote",
       "{\n  \"$schema\": \"@SCHEMA@\",\n  \"model\": \"m\",\n  \"permission\": {\n    \"task\": \"ask\"\n  },\n"
       "  \"theme\": {\n    \"x\": 1\n  }\n}\n"},
      {R"({"$schema":"mine","permission":{"edit":"deny"}})", "bash", "wrote",
       "{\n  \"$schema\": \"mine\",\n  \"permission\": {\n    \"bash\": \"ask\",\n    \"edit\": \"deny\"\n  }\n}\n"},
      {R"({"permission":{"bash":"ask"}})", "bash", "already", nullptr},
      {R"({"permission":{"bash":{"*":"ask","rm *":"deny"}}})", "bash", "already", nullptr},
      {R"({"permission":"ask"})", "edit", "already", nullptr},
      {R"({"permission":{"bash":"allow"}})", "bash", "skipped", nullptr},
      {R"({"permission":{"bash":{"*":"allow"}}})", "bash", "skipped", nullptr},
      {R"({"permission":{"bash":{"git *":"ask"}}})", "bash", "skipped", nullptr},
      {R"({"permission":{"bash":5}})", "bash", "skipped", nullptr},
      {"{ // mine\n}", "bash", "err:opencode.json parse: ", nullptr},
      {"[1]", "bash", "err:@INVALID@", nullptr},
  };
  for (const auto& h : kHosts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(h.id) + " " + (c.file ? c.file : "(none)"));
      InstallerRig rig;
      const fs::path config = config_of(rig, h);
      if (c.file) put(config, c.file);
      // The 0 is a filler: the row without a file expects a write, so its inode is not compared.
      const auto inode = c.file ? inode_of(config) : 0;
      const std::string got = outcome(ensure_passthrough_rule(rig.env(), h.id, c.key));
      std::string want = c.outcome;
      // This message differs between the hosts, so the shared table holds a mark for it.
      if (want == "err:@INVALID@") want = std::string("err:") + h.invalid;
      // An expectation ending in a colon and a space is a beginning; the parser's own detail
      // follows it.
      if (want.ends_with(": ")) {
        EXPECT_EQ(got.rfind(want, 0), 0u) << got;
      } else {
        EXPECT_EQ(got, want);
      }
      if (c.written) {
        std::string expected = c.written;
        // 8 is the length of the mark. The row with the user's own "$schema" has none, hence the
        // check.
        if (auto at = expected.find("@SCHEMA@"); at != std::string::npos) expected.replace(at, 8, h.schema);
        EXPECT_EQ(slurp(config), expected);
      } else {
        // `c.file` is not null here, since the one row without a file has a written text.
        EXPECT_EQ(slurp(config), c.file);
        EXPECT_EQ(inode_of(config), inode);
      }
    }
  }
}

// A path that exists but cannot be read must not be treated like a missing file, which would be
// created.
TEST(OpencodeRuleCommand, UnreadableFilesAreNeverReplaced) {
  InstallerRig rig;
  const fs::path config = rig.home / ".config/opencode/opencode.json";
  fs::create_directories(config);
  EXPECT_EQ(outcome(ensure_passthrough_rule(rig.env(), "opencode", "bash")),
            "err:failed to read " + config.string() + ": Is a directory");
  // The folder is empty, so remove() can delete it and free the name for the link.
  fs::remove(config);
  // A relative target with the link's own name leads back to the link.
  fs::create_symlink("opencode.json", config);
  EXPECT_EQ(outcome(ensure_passthrough_rule(rig.env(), "opencode", "bash")),
            "err:failed to read " + config.string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(outcome(ensure_passthrough_rule(rig.env(), "claude", "bash")), "err:Unknown tool: claude");
}

// Without a profile folder the command works from the current folder.
TEST(OpencodeRuleCommand, NoProfileFolderMeansTheCurrentFolder) {
  InstallerRig rig;
  // An empty optional stands for a user without a known home folder.
  rig.folders.home.reset();
  const fs::path before = fs::current_path();
  fs::current_path(rig.root.path());
  const auto got = outcome(ensure_passthrough_rule(rig.env(), "opencode", "webfetch"));
  // The current folder belongs to the whole process. It is put back before the checks, so that a
  // failure does not leave later tests in a temporary folder.
  fs::current_path(before);
  EXPECT_EQ(got, "wrote");
  EXPECT_EQ(test::parse_json(slurp(rig.root.path() / ".config/opencode/opencode.json"))["permission"],
            test::parse_json(R"({"webfetch":"ask"})"));
}
