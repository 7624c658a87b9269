/*
 * Runs the install, uninstall, status and start-up refresh functions of the hook installer against
 * the folders of an InstallerRig, then compares their answers, the files they leave and the order
 * of their calls with literal expectations. Each test, and each block of the first one, builds its
 * own rig, so nothing carries over between them. Within a rig the steps do build on one another:
 * files put or removed earlier decide later answers. rig.env() is taken again for each call, so a
 * field changed on the rig in between takes effect.
 */
#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "tools/hook_installer.h"
#include "tools/installer_rig.h"
#include "tools/tool_profiles.h"

using namespace nimbet;
using namespace nimbet::tools;
using nimbet::test::InstallerRig;
using nimbet::test::put;
using nimbet::test::slurp;
using Json = nlohmann::json;
using platform::CommandShell;
namespace fs = std::filesystem;

namespace {

// The prefix lets one string comparison check both the side of the result and its text: an error
// whose text equals the expected answer still differs, as "err:" is not "ok:".
std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error(); }

// Takes the first command of the first PreToolUse entry without checking the steps on the way, so
// it belongs after an install that answered ok for this home.
std::string pre_tool_command(const fs::path& home) {
  auto root = json::parse(slurp(home / ".claude/settings.json"));
  return (*root)["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
}

// The result points into rows, so the vector must outlive it, or the caller must copy the row
// while the vector still exists.
const HookStatus& status_of(const std::vector<HookStatus>& rows, std::string_view name) {
  auto it = std::ranges::find(rows, name, &HookStatus::name);
  EXPECT_NE(it, rows.end()) << name;
  return *it;
}

}  // namespace

TEST(HookHub, InstallAndUninstallAnswers) {
  {
    InstallerRig rig;
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "claude", true)), "ok:Installed hook for claude");
    // The tool id and the source differ here: "claude" is what the caller asks for, "claude-code"
    // is what the written command carries.
    EXPECT_EQ(pre_tool_command(rig.home), rig.command("claude-code"));
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "claude", false)), "ok:Uninstalled hook for claude");
    // Uninstall keeps the file and drops the emptied hooks object, which leaves a bare {}.
    EXPECT_EQ(slurp(rig.home / ".claude/settings.json"), "{}");
  }
  {  // With a WSL home both homes get the entries; the WSL one runs the copy through /mnt/c.
    InstallerRig rig;
    const fs::path wsl = rig.wsl_on();
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "claude", true)), "ok:Installed hook for claude (native + WSL)");
    EXPECT_EQ(pre_tool_command(rig.home), rig.command("claude-code"));
    EXPECT_EQ(pre_tool_command(wsl), "'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'claude-code'");
    // Tools of the native home only leave the WSL home alone.
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "opencode", true)), "ok:Installed hook for opencode");
    EXPECT_TRUE(fs::exists(rig.home / ".config/opencode/plugins/nimbet-hook.mjs"));
    EXPECT_FALSE(fs::exists(wsl / ".config"));
    // From here on the path conversion fails. The native side has succeeded by then, so the answer
    // stays ok and the WSL error is only appended to it.
    rig.wsl.converts = false;
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "claude", true)),
              "ok:Installed hook for claude; WSL side failed: " + rig.stable_copy().string() +
                  " cannot be converted to a WSL path");
    // Uninstall writes no command, so it needs neither the hook program nor a convertible path and
    // still answers for both homes. Install does need the program, and the copy made by the
    // earlier installs does not stand in for it.
    fs::remove(rig.app_dir / "nimbet-hook");
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "codex", false)), "ok:Uninstalled hook for codex (native + WSL)");
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "gemini", true)), "err:nimbet-hook not found");
  }
  {
    InstallerRig rig;
    fs::remove(rig.app_dir / "nimbet-hook");
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "codex", false)), "ok:Uninstalled hook for codex");
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "gemini", true)), "err:nimbet-hook not found");
    // Neither an uninstall with nothing to remove nor an install that fails early may create a
    // file or folder in the home.
    EXPECT_TRUE(fs::is_empty(rig.home));
  }
  {
    InstallerRig rig;
    // Ids match exactly: another letter case, a trailing space, the empty string and even the
    // source name "claude-code" are refused, for install and uninstall alike.
    for (const char* id : {"Claude", "claude-code", "CLAUDE", "claude ", ""}) {
      EXPECT_EQ(outcome(hook_install_command(rig.env(), id, true)), "err:Unknown tool: " + std::string(id));
      EXPECT_EQ(outcome(hook_install_command(rig.env(), id, false)), "err:Unknown tool: " + std::string(id));
    }
    // An uninstall may fail here for another reason; the check is only that install_for_tool knows
    // each id. A tool added to the table but not handled there is caught by this loop.
    for (const auto& t : tool_table()) {
      auto st = install_for_tool(rig.env(), {rig.home}, t.id, false);
      EXPECT_TRUE(st || st.error() != "Unknown tool: " + std::string(t.id)) << t.id;
    }
  }
  {  // The native side fails: its error, and the WSL home is not touched.
    InstallerRig rig;
    const fs::path wsl = rig.wsl_on();
    // An array is valid JSON but no object to add hooks to, so the install ends with a format
    // error.
    put(rig.home / ".claude/settings.json", "[]");
    EXPECT_EQ(outcome(hook_install_command(rig.env(), "claude", true)), "err:Invalid config format");
    EXPECT_TRUE(fs::is_empty(wsl));
  }
}

// Posix lines put program and source in single quotes. Windows lines put the program in double
// quotes and leave the source bare, except for codex, whose whole line is wrapped in cmd.exe with
// the inner quotes escaped by backslashes.
TEST(HookHub, HookCommandLines) {
  struct Case {
    CommandShell shell;
    std::string program, source, line;
  };
  // A single quote cannot be escaped inside single quotes, so the Posix form closes the string,
  // adds the quote in double quotes and opens a new string: O'Brien becomes O'"'"'Brien.
  const Case cases[] = {
      {CommandShell::Posix, "/h/.nimbet/bin/nimbet-hook", "claude-code",
       "'/h/.nimbet/bin/nimbet-hook' --source 'claude-code'"},
      {CommandShell::Posix, "/h/O'Brien/.nimbet/bin/nimbet-hook", "claude-code",
       R"('/h/O'"'"'Brien/.nimbet/bin/nimbet-hook' --source 'claude-code')"},
      {CommandShell::Posix, "/h/.nimbet/bin/nimbet-hook", "codex", "'/h/.nimbet/bin/nimbet-hook' --source 'codex'"},
      {CommandShell::Posix, "/h/x", "it's", R"('/h/x' --source 'it'"'"'s')"},
      {CommandShell::Windows, R"(C:\Users\user\.nimbet\bin\nimbet-hook.exe)", "claude-code",
       R"("C:\Users\user\.nimbet\bin\nimbet-hook.exe" --source claude-code)"},
      {CommandShell::Windows, R"(C:\Users\user\.nimbet\bin\nimbet-hook.exe)", "codex",
       R"(cmd.exe /d /s /c "\"C:\Users\user\.nimbet\bin\nimbet-hook.exe\" --source codex")"},
      {CommandShell::Windows, R"(C:\Users\A&B (x)\.nimbet\bin\nimbet-hook.exe)", "gemini",
       R"("C:\Users\A&B (x)\.nimbet\bin\nimbet-hook.exe" --source gemini)"},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_command_line(c.shell, c.program, c.source), c.line) << c.line;
}

TEST(HookHub, BuildHookCommandRenewsTheCopyAndChoosesTheForm) {
  InstallerRig rig;
  rig.wsl_on();
  EXPECT_EQ(*build_hook_command(rig.env(), false, "claude-code"), rig.command("claude-code"));
  EXPECT_EQ(*build_hook_command(rig.env(), true, "codex"), "'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'codex'");
  // The host's shell shapes the native form only. The WSL command stays Posix, even for codex,
  // whose native Windows line would get the cmd.exe wrapping.
  rig.host.shell = CommandShell::Windows;
  EXPECT_EQ(*build_hook_command(rig.env(), false, "gemini"), "\"" + rig.stable_copy().string() + "\" --source gemini");
  EXPECT_EQ(*build_hook_command(rig.env(), true, "codex"), "'/mnt/c/Users/user/.nimbet/bin/nimbet-hook' --source 'codex'");
  rig.host.shell = CommandShell::Posix;

  // The copy cannot be made: the native form runs the program itself, the WSL form fails.
  fs::remove_all(rig.home / ".nimbet");
  // A plain file named .nimbet keeps the folders for the copy from being created. It has to go
  // again before the next step, or that step would fail for this reason instead of its own.
  put(rig.home / ".nimbet", "a file");
  EXPECT_EQ(*build_hook_command(rig.env(), false, "qoder"),
            tools::sh_quote((rig.app_dir / "nimbet-hook").string()) + " --source 'qoder'");
  EXPECT_EQ(build_hook_command(rig.env(), true, "qoder").error(), "failed to prepare stable nimbet-hook for WSL hooks");
  fs::remove(rig.home / ".nimbet");
  test::put(rig.app_dir / "nimbet-hook", "");  // an empty program gives an empty copy
  // The plain program name is accepted even for an empty file, so the search succeeds and it is
  // the check on the finished copy that reports the error.
  EXPECT_EQ(build_hook_command(rig.env(), true, "qoder").error(), rig.stable_copy().string() + " does not exist or is empty");
  rig.put_hook_program(rig.app_dir / "nimbet-hook");
  // With a filled program in place again the call passes the checks on the copy and reaches the
  // path conversion, the last step that can fail.
  rig.wsl.converts = false;
  EXPECT_EQ(build_hook_command(rig.env(), true, "qoder").error(),
            rig.stable_copy().string() + " cannot be converted to a WSL path");
  fs::remove(rig.app_dir / "nimbet-hook");
  // Without the program even the native form fails, although a copy from the step before is still
  // on disk. The text is longer than the "nimbet-hook not found" that hook_install_command gives.
  EXPECT_EQ(build_hook_command(rig.env(), false, "qoder").error(),
            "nimbet-hook not found; Nimbet hooks require the native hook binary");
}

TEST(HookHub, StatusRowsInTableOrderWithWslMerged) {
  InstallerRig rig;
  const auto rows = hook_status_all(rig.env());
  // A tool added to or taken from the table must change this number. The assertion stops the test,
  // because the loop below uses positions in rows as positions in tool_table().
  ASSERT_EQ(rows.size(), 17u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].name, tool_table()[i].display_name);
  EXPECT_EQ(rows.front().name, "Claude Code");
  EXPECT_EQ(rows.back().name, "Hermes");
  for (const auto& r : rows) EXPECT_FALSE(r.installed || r.available) << r.name;
  const auto json = hook_status_json(rows);
  // The dump fixes the order of the members too. It is not alphabetical, since name comes before
  // config_path, so the JSON must keep the order of insertion.
  EXPECT_EQ(json[0].dump(), R"({"name":"Claude Code","config_path":")" + (rig.home / ".claude/settings.json").string() +
                                R"(","installed":false,"available":false})");

  // In the WSL home: a Claude hook and an OpenCode plugin. Only the file-based tool shows.
  const fs::path wsl = rig.wsl_on();
  // The member name means nothing to the installer: for Claude it is enough that the program's
  // name occurs in the file.
  put(wsl / ".claude/settings.json", R"({"x":"/anything/nimbet-hook"})");
  put(wsl / ".config/opencode/opencode.json", R"({"plugin":["file:///x/nimbet-hook.mjs"]})");
  put(wsl / ".config/opencode/plugins/nimbet-hook.mjs", "x");
  // A config that does not parse must not fail the whole listing; its row just says that no hook
  // is installed.
  put(rig.home / ".gemini/settings.json", "{ not json");
  fs::create_directories(wsl / ".gemini");
  const auto merged = hook_status_all(rig.env());
  EXPECT_TRUE(status_of(merged, "Claude Code").installed);
  EXPECT_TRUE(status_of(merged, "Claude Code").available);
  // The hook was found in the WSL home only, yet the row keeps showing the native path.
  EXPECT_EQ(status_of(merged, "Claude Code").config_path, rig.home / ".claude/settings.json");
  EXPECT_FALSE(status_of(merged, "OpenCode").installed);
  EXPECT_FALSE(status_of(merged, "OpenCode").available);
  EXPECT_FALSE(status_of(merged, "Gemini").installed);
  EXPECT_TRUE(status_of(merged, "Gemini").available);
  // Detection writes nothing.
  EXPECT_FALSE(fs::exists(rig.home / ".nimbet"));
}

TEST(HookHub, StatusTestsThatAreEasyToGetWrong) {
  InstallerRig rig;
  const fs::path h = rig.home;
  // Reads the disk again on each call, so files put just before it count. It returns a copy of the
  // row, as the vector behind it ends with the call.
  const auto row = [&](std::string_view name) { return status_of(hook_status_rows(rig.env(), h), name); };

  // A reference in the config is not enough: without the plugin file the tool is available but not
  // installed.
  put(h / ".config/opencode/opencode.json", R"({"plugin":["file:///h/.config/opencode/plugins/nimbet-hook.mjs"]})");
  EXPECT_FALSE(row("OpenCode").installed);
  EXPECT_TRUE(row("OpenCode").available);
  // The file ends in .js while the config names .mjs; the pair still counts as installed.
  put(h / ".config/opencode/plugins/nimbet-hook.js", "x");
  EXPECT_TRUE(row("OpenCode").installed);

  const fs::path plugin = h / ".nimbet/plugins/openclaw";
  for (const char* f : {"index.js", "openclaw.plugin.json", "package.json"}) put(plugin / f, "{}");
  // Writes a config around the given plugins value and reads the status back. The three plugin
  // files stay in place, so the config text alone decides each answer.
  const auto openclaw = [&](const std::string& plugins) {
    put(h / ".openclaw/openclaw.json", R"({"plugins":)" + plugins + "}");
    return row("OpenClaw").installed;
  };
  const std::string load = R"("load":{"paths":[")" + plugin.string() + R"("]})";
  const std::string entry = R"("entries":{"nimbet":{"enabled":true}})";
  EXPECT_TRUE(openclaw("{" + load + "," + entry + "}"));
  // An allow list, once present, must name nimbet, so an empty one shuts the plugin out. Without
  // the member there is no such limit, and a deny entry overrides a valid load path and entry.
  EXPECT_FALSE(openclaw("{" + load + "," + entry + R"(,"allow":[]})"));
  EXPECT_TRUE(openclaw("{" + load + "," + entry + R"(,"allow":["x","nimbet"]})"));
  EXPECT_FALSE(openclaw("{" + load + "," + entry + R"(,"deny":["nimbet"]})"));
  EXPECT_FALSE(openclaw("{" + load + R"(,"entries":{"nimbet":{"enabled":false}}})"));
  // Only a real false switches the entry off; the string "no" does not. The path also matches
  // despite the doubled slash, the dot and the slash at the end.
  EXPECT_TRUE(openclaw(R"({"load":{"paths":[")" + h.string() + R"(//.nimbet/./plugins/openclaw/"]},)"
                       R"("entries":{"nimbet":{"enabled":"no"}}})"));
  EXPECT_FALSE(openclaw(R"({"load":{"paths":[")" + h.string() + R"(/.nimbet/plugins/OpenClaw"]},)" + entry + "}"));
  EXPECT_TRUE(row("OpenClaw").available);

  const fs::path hermes = h / ".hermes";
  // One plugin file does not make an installation, and the .hermes folder by itself does not make
  // Hermes available.
  put(hermes / "plugins/nimbet/__init__.py", "");
  EXPECT_FALSE(row("Hermes").installed);
  EXPECT_FALSE(row("Hermes").available);
  put(hermes / "plugins/nimbet/plugin.yaml", "");
  put(hermes / "hermes-agent/venv/bin/hermes", "");
  EXPECT_TRUE(row("Hermes").installed);
  EXPECT_TRUE(row("Hermes").available);

  EXPECT_FALSE(row("Reasonix").available);
  put(rig.root.path() / "bin/reasonix", "#!/bin/sh\n");
  rig.vars["PATH"] = (rig.root.path() / "bin").string();
  EXPECT_TRUE(row("Reasonix").available);

  put(h / ".kimi/config.toml", "[[hooks]]\ncommand = \"'/h/.nimbet/bin/nimbet-hook' --source 'kimi'\"\n");
  EXPECT_TRUE(row("Kimi").installed);
  // Copilot's file may outlive an uninstall with the user's entries: only ours count.
  put(h / ".copilot/hooks/nimbet.json", "garbage");
  // Unreadable text holds no entry of ours, but the tool still counts as available.
  EXPECT_FALSE(row("Copilot").installed);
  EXPECT_TRUE(row("Copilot").available);
  put(h / ".copilot/hooks/nimbet.json", R"({"hooks":{"agentStop":[{"bash":"./mine.sh"}]}})");
  EXPECT_FALSE(row("Copilot").installed);
  put(h / ".copilot/hooks/nimbet.json", R"({"hooks":{"agentStop":[{"bash":"'/h/nimbet-hook' --event agentStop"}]}})");
  EXPECT_TRUE(row("Copilot").installed);
  // Unlike Copilot, whose entries are looked into, Claude's file counts as soon as the name occurs
  // in it, here as a mere member key.
  put(h / ".claude/settings.json", R"({"nimbet-hook":1})");
  EXPECT_TRUE(row("Claude Code").installed);
  EXPECT_TRUE(hook_entry_present(h / ".claude/settings.json"));
  EXPECT_FALSE(hook_entry_present(h / "missing.json"));
}

TEST(HookHub, StartupRefreshRunsInOrderAndStopsAtTheFirstError) {
  InstallerRig rig;
  std::vector<std::string> calls;
  std::string failing;
  // The inner function copies name, because the parameter ends with the outer call. It holds
  // failing and calls by reference, so setting failing later reaches steps built before. The call
  // is logged before the failure, so a failing step appears in the list.
  const auto step = [&](std::string name) {
    return [&, name](const fs::path& p) -> Status {
      calls.push_back(name + " " + p.lexically_relative(rig.home).string());
      if (name == failing) return fail(name + " failed");
      return {};
    };
  };
  RefreshSteps steps{step("opencode"), step("openclaw"), step("hermes"), step("pi"), [&](bool wsl) -> Status {
                       calls.push_back(std::string("cline ") + (wsl ? "wsl" : "native"));
                       return {};
                     }};
  // With nothing installed, the opencode step still runs for two folders and the cline step runs
  // too. The other three need a file that shows an earlier installation.
  ASSERT_TRUE(refresh_installed_payloads(rig.env(), {rig.home, false}, steps));
  EXPECT_EQ(calls, (std::vector<std::string>{"opencode .config/opencode/plugins", "opencode .config/kilo/plugins",
                                             "cline native"}));

  // One file in each folder is enough to bring in its step.
  put(rig.home / ".nimbet/plugins/openclaw/package.json", "{}");
  put(rig.home / ".hermes/plugins/nimbet/plugin.yaml", "");
  put(rig.home / ".pi/agent/extensions/nimbet/.nimbet-managed.json", "{}");
  calls.clear();
  ASSERT_TRUE(refresh_installed_payloads(rig.env(), {rig.home, false}, steps));
  EXPECT_EQ(calls, (std::vector<std::string>{"opencode .config/opencode/plugins", "opencode .config/kilo/plugins",
                                             "openclaw .nimbet/plugins/openclaw", "hermes .hermes/plugins/nimbet",
                                             "pi .pi/agent/extensions/nimbet", "cline native"}));

  failing = "hermes";
  calls.clear();
  // Two opencode calls, openclaw and hermes make four; pi and cline come after the error and must
  // not run.
  EXPECT_EQ(refresh_installed_payloads(rig.env(), {rig.home, false}, steps).error(), "hermes failed");
  EXPECT_EQ(calls.back(), "hermes .hermes/plugins/nimbet");
  EXPECT_EQ(calls.size(), 4u);

  // failing is still "hermes", so this other error, with no call logged, shows that the program is
  // looked for before the first step.
  fs::remove(rig.app_dir / "nimbet-hook");
  calls.clear();
  EXPECT_EQ(refresh_installed_payloads(rig.env(), {rig.home, false}, steps).error(), "nimbet-hook not found");
  EXPECT_TRUE(calls.empty());
  // The settings of the hook-based tools are not touched at start-up.
  EXPECT_FALSE(fs::exists(rig.home / ".claude"));
}
