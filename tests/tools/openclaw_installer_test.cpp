/*
 * Checks two plugin installers, OpenClaw's and Hermes's, against a temporary home. The OpenClaw
 * install puts a package folder under .nimbet and registers it in openclaw.json, so those tests
 * follow both the files and the user's configuration through install, reinstall, refusal and
 * uninstall. The Hermes install puts its files under the Hermes home and has the hermes program
 * enable them, which a fake script records. The plugin sources in the source tree serve as the
 * expected contents.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/json_reader.h"
#include "tools/hook_installer_openclaw.h"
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

std::string source(const std::string& rel) { return slurp(fs::path(NIMBET_SOURCE_DIR) / "src/tools/plugins" / rel); }

// The installed files must equal the sources to the byte, so the install may not adapt them to the
// machine.
void expect_package(const fs::path& dir) {
  for (const char* f : {"index.js", "openclaw.plugin.json", "package.json"}) {
    EXPECT_EQ(slurp(dir / f), source(std::string("openclaw/") + f)) << f;
  }
}

// A fake `hermes` that writes its arguments and HERMES_HOME to `record`.
void put_fake_hermes(const fs::path& exe, const fs::path& record, const std::string& tag) {
  // `$*` joins the arguments with spaces, so each call leaves one line in the record. The noise
  // and the exit status 3 are deliberate: install and uninstall are expected to succeed whatever
  // hermes prints or returns.
  put(exe, "#!/bin/sh\necho \"" + tag + " $* HERMES_HOME=$HERMES_HOME\" >> '" + record.string() +
               "'\necho noise\nexit 3\n");
  fs::permissions(exe, fs::perms(0755));
}

}  // namespace

// Starts with no configuration, so the install has to create openclaw.json with just the members
// it needs. No "allow" list appears among them.
TEST(OpenclawInstaller, FreshInstall) {
  InstallerRig rig;
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  const fs::path dir = rig.home / ".nimbet/plugins/openclaw";
  expect_package(dir);
  EXPECT_EQ(test::parse_json(slurp(rig.home / ".openclaw/openclaw.json")),
            test::parse_json(R"({"plugins":{"entries":{"nimbet":{"enabled":true,"hooks":{"allowConversationAccess":true}}},)"
                  R"("load":{"paths":[")" + dir.string() + R"("]}}})"));
  // The manifests as OpenClaw reads them, members in their order.
  EXPECT_EQ(source("openclaw/openclaw.plugin.json"),
            "{\n  \"id\": \"nimbet\",\n  \"name\": \"Nimbet\",\n  \"description\": \"Forward OpenClaw lifecycle and "
            "tool-state events to Nimbet desktop.\",\n  \"activation\": {\n    \"onStartup\": true\n  },\n"
            "  \"configSchema\": {\n    \"type\": \"object\",\n    \"additionalProperties\": false,\n"
            "    \"properties\": {}\n  }\n}\n");
  // ordered_json keeps the members in file order, where the plain json type would sort them.
  // dump() drops the whitespace, so order and values are checked but not layout.
  EXPECT_EQ(nlohmann::ordered_json::parse(source("openclaw/package.json")).dump(),
            R"({"name":"nimbet","version":"0.3.0","private":true,"type":"module","main":"./index.js",)"
            R"("openclaw":{"extensions":["./index.js"],"compat":{"pluginApi":">=2026.5.0",)"
            R"("minGatewayVersion":"2026.5.0"}}})");
}

// The user's lists are edited in place: our folder is not added twice, an existing "allow" list
// gains our name, and "deny" loses it.
TEST(OpenclawInstaller, ReinstallAndTheUsersLists) {
  InstallerRig rig;
  const fs::path dir = rig.home / ".nimbet/plugins/openclaw";
  const fs::path config = rig.home / ".openclaw/openclaw.json";
  // The same folder written with the other separator and a trailing one counts as present.
  std::string same = dir.string() + "/";
  // Turns a path such as /h/.nimbet/plugins/openclaw/ into \h\.nimbet\plugins\openclaw\, which
  // must still be recognised as the same folder.
  for (auto& c : same) c = c == '/' ? '\\' : c;
  Json users = test::parse_json(R"({"plugins":{"allow":["other"],"deny":["nimbet","bad",5,"nimbet"],)"
                     R"("entries":{"nimbet":{"enabled":false,"hooks":{"allowConversationAccess":"no","x":1},"config":{}}}}})");
  // Indexing a json object with a missing key creates it, so "load" and "paths" come into being
  // here.
  users["plugins"]["load"]["paths"] = Json::array({"/opt/other", same});
  put(config, users.dump());
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  // The second run would show up as a repeated path or name if the install were not repeatable.
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  const Json plugins = test::parse_json(slurp(config))["plugins"];
  // The user's own spelling of the folder stays; it is not rewritten to the form the install would
  // use.
  EXPECT_EQ(plugins["load"]["paths"], Json::array({"/opt/other", same}));
  EXPECT_EQ(plugins["allow"], Json::array({"other", "nimbet"}));
  // Both copies of our name go, while the number 5, which is no name at all, stays.
  EXPECT_EQ(plugins["deny"], Json::array({"bad", 5}));
  // "enabled" and "allowConversationAccess" are forced to true, even from a value of another type
  // such as "no". The neighbours "x" and "config" are kept.
  EXPECT_EQ(plugins["entries"]["nimbet"],
            test::parse_json(R"({"enabled":true,"hooks":{"allowConversationAccess":true,"x":1},"config":{}})"));
}

// Each row breaks the expected shape one level deeper, and the message names the member at fault.
// Include directives are refused under both spellings.
TEST(OpenclawInstaller, RefusedFilesStayAsTheyWere) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$include":"./base.json"})", "openclaw.json uses include directives; please run `openclaw plugins install "
                                        "--link <dir>` manually"},
      {R"({"include":["a.json"],"plugins":{}})", "openclaw.json uses include directives; please run `openclaw plugins "
                                                 "install --link <dir>` manually"},
      {"[]", "Invalid openclaw.json"},
      {R"({"plugins":[]})", "openclaw.json `plugins` must be an object"},
      {R"({"plugins":{"load":"x"}})", "openclaw.json `plugins.load` must be an object"},
      {R"({"plugins":{"load":{"paths":"x"}}})", "openclaw.json `plugins.load.paths` must be an array"},
      {R"({"plugins":{"deny":"nimbet"}})", "openclaw.json `plugins.deny` must be an array"},
      {R"({"plugins":{"allow":{}}})", "openclaw.json `plugins.allow` must be an array"},
      {R"({"plugins":{"entries":[]}})", "openclaw.json `plugins.entries` must be an object"},
      {R"({"plugins":{"entries":{"nimbet":false}}})", "openclaw.json `plugins.entries.nimbet` must be an object"},
      {R"({"plugins":{"entries":{"nimbet":{"hooks":true}}}})",
       "openclaw.json `plugins.entries.nimbet.hooks` must be an object"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    InstallerRig rig;
    const fs::path config = rig.home / ".openclaw/openclaw.json";
    put(config, text);
    // Taken before the install, so that a rewrite with the same text would still be noticed.
    const auto inode = inode_of(config);
    auto st = install_openclaw_plugin(rig.env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), error);
    EXPECT_EQ(slurp(config), text);
    EXPECT_EQ(inode_of(config), inode);
    // The package is in place although the install failed, so a failure here concerns the
    // registration alone.
    expect_package(rig.home / ".nimbet/plugins/openclaw");
  }
}

TEST(OpenclawInstaller, ConfigurationPathFromTheEnvironment) {
  InstallerRig rig;
  const fs::path state = rig.root.path() / "state";
  // The rig's lookup reports an empty value as unset, so the state folder decides in the first
  // install.
  rig.vars["OPENCLAW_CONFIG_PATH"] = "";
  rig.vars["OPENCLAW_STATE_DIR"] = state.string();
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  EXPECT_TRUE(fs::exists(state / "openclaw.json"));
  const fs::path file = rig.root.path() / "elsewhere/oc.json";
  // With both variables set, the configuration path wins over the state folder. Its parent folder
  // does not exist yet, so the install has to create it.
  rig.vars["OPENCLAW_CONFIG_PATH"] = file.string();
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  EXPECT_TRUE(test::parse_json(slurp(file))["plugins"]["entries"]["nimbet"]["enabled"]);
  // Neither install may touch the default place in the home.
  EXPECT_FALSE(fs::exists(rig.home / ".openclaw"));
}

TEST(OpenclawInstaller, UninstallGivesBackTheUsersFile) {
  // The lists already hold the user's entries, so the uninstall must take out ours alone and leave
  // unrelated members such as "slots" and "agents" as they were.
  const std::string users = R"({"gateway":{"port":18789},"plugins":{"load":{"paths":["/opt/mine"]},)"
                            R"("allow":["voice-call"],"deny":["x"],"entries":{"voice-call":{"enabled":true}},)"
                            R"("slots":{"memory":"m"}},"agents":{"defaults":{"model":"m"}}})";
  InstallerRig rig;
  const fs::path config = rig.home / ".openclaw/openclaw.json";
  put(config, users);
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  ASSERT_TRUE(uninstall_openclaw_plugin(rig.env()));
  EXPECT_EQ(test::parse_json(slurp(config)), test::parse_json(users));
  EXPECT_FALSE(fs::exists(rig.home / ".nimbet/plugins/openclaw"));

  // Containers that install created stay behind, empty.
  fs::remove(config);
  ASSERT_TRUE(install_openclaw_plugin(rig.env()));
  ASSERT_TRUE(uninstall_openclaw_plugin(rig.env()));
  EXPECT_EQ(test::parse_json(slurp(config)), test::parse_json(R"({"plugins":{"entries":{},"load":{"paths":[]}}})"));
}

TEST(OpenclawInstaller, UninstallEdges) {
  InstallerRig rig;
  const fs::path dir = rig.home / ".nimbet/plugins/openclaw";
  const fs::path config = rig.home / ".openclaw/openclaw.json";
  // The package folder exists without a configuration. The uninstall must remove it and must not
  // create openclaw.json on the way.
  put(dir / "index.js", "x");
  ASSERT_TRUE(uninstall_openclaw_plugin(rig.env()));  // no configuration
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(config));

  put(dir / "index.js", "x");
  // A root that is an array cannot hold our registration, even though our name is in it. The
  // bytes, including the odd spacing, must stay.
  put(config, "[ \"nimbet\" ]");
  ASSERT_TRUE(uninstall_openclaw_plugin(rig.env()));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(slurp(config), "[ \"nimbet\" ]");

  // An install refuses these shapes, but an uninstall skips them, since they hold nothing of ours.
  // The package folder is already gone by now, which is no error either.
  put(config, R"({"plugins":{"load":{"paths":"x"},"deny":5,"entries":[]}})");
  ASSERT_TRUE(uninstall_openclaw_plugin(rig.env()));
  EXPECT_EQ(test::parse_json(slurp(config)), test::parse_json(R"({"plugins":{"load":{"paths":"x"},"deny":5,"entries":[]}})"));

  put(config, "{ nope");
  // Text that does not parse is an error, because the uninstall cannot tell whether it mentions
  // the plugin.
  EXPECT_FALSE(uninstall_openclaw_plugin(rig.env()));
}

// The hermes in the virtual environment under the Hermes home is preferred to one on PATH, and
// finding none is no failure. The first row offers both, to test the preference.
TEST(HermesInstaller, InstallEnablesThroughTheFoundHermes) {
  struct Case {
    const char* name;
    bool venv;
    bool on_path;
  };
  for (const Case c : {Case{"venv", true, true}, Case{"PATH", false, true}, Case{"none", false, false}}) {
    SCOPED_TRACE(c.name);
    InstallerRig rig;
    const fs::path hermes_home = rig.root.path() / "hermes home";
    rig.vars["HERMES_HOME"] = hermes_home.string();
    const fs::path record = rig.root.path() / "hermes-calls";
    const fs::path bin = rig.root.path() / "bin";
    fs::create_directories(bin);
    // The first folder does not exist, so the search has to go on to the next one.
    rig.vars["PATH"] = "/nonexistent:" + bin.string();
    if (c.venv) put_fake_hermes(hermes_home / "hermes-agent/venv/bin/hermes", record, "venv");
    if (c.on_path) put_fake_hermes(bin / "hermes", record, "path");

    ASSERT_TRUE(install_hermes_plugin(rig.env()));
    const fs::path dir = hermes_home / "plugins/nimbet";
    EXPECT_EQ(slurp(dir / "plugin.yaml"), source("hermes/plugin.yaml"));
    EXPECT_EQ(slurp(dir / "__init__.py"), source("hermes/__init__.py"));
    ASSERT_TRUE(uninstall_hermes_plugin(rig.env()));
    EXPECT_FALSE(fs::exists(dir));
    // Only our folder goes; its parent may hold other plugins.
    EXPECT_TRUE(fs::exists(hermes_home / "plugins"));
    const std::string tag = c.venv ? "venv" : "path";
    // HERMES_HOME is set in the rig's map and not in the test process, so its value in the record
    // shows that the installer hands it to the program it starts. The space in the folder's name
    // must survive that.
    const std::string calls = c.on_path ? tag + " plugins enable nimbet HERMES_HOME=" + hermes_home.string() + "\n" +
                                              tag + " plugins disable nimbet HERMES_HOME=" + hermes_home.string() + "\n"
                                        : "";
    // With no hermes the record is never created, and slurp returns an empty string for it, which
    // equals the empty expectation.
    EXPECT_EQ(slurp(record), calls);
  }
}

TEST(HermesInstaller, DefaultHomeAndUninstallEdges) {
  InstallerRig rig;
  // Removing a plugin that was never installed counts as success.
  ASSERT_TRUE(uninstall_hermes_plugin(rig.env()));  // nothing there
  ASSERT_TRUE(install_hermes_plugin(rig.env()));
  EXPECT_TRUE(fs::exists(rig.home / ".hermes/plugins/nimbet/__init__.py"));
  ASSERT_TRUE(write_hermes_plugin_files(rig.env(), rig.home / ".hermes/plugins/nimbet"));
  // Removing a folder needs write permission on its parent, so mode 0500 makes the uninstall fail.
  fs::permissions(rig.home / ".hermes/plugins", fs::perms(0500));
  auto st = uninstall_hermes_plugin(rig.env());
  // Restored before the checks, because a failed ASSERT leaves the test at once and the temporary
  // folder could then not be cleaned up.
  fs::permissions(rig.home / ".hermes/plugins", fs::perms(0700));
  if (::geteuid() != 0) {  // root removes it all the same
    ASSERT_FALSE(st);
    // Compares the beginning only, as the system's own reason follows the colon.
    EXPECT_EQ(st.error().rfind("failed to remove " + (rig.home / ".hermes/plugins/nimbet").string() + ": ", 0), 0u);
  }
}
