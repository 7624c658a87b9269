// `cmake --install` into a fresh prefix, then the installed program run by a new user: it
// finds its built-in pets beside itself and names its own installed programs in what it writes.
// A per-user `make install` into the home's .local: the desktop program is ~/.local/bin/nimbet
// there, answers `nimbet run` itself, and the command-line and project buttons leave it whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/private_tmux.h"
#include "fakes/temp_dir.h"
#include "tmux/project_launcher.h"
#include "tmux/wsl_integration.h"

using namespace nimbet::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> zips_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".zip") out.insert(e.path().filename().string());
  }
  return out;
}

// A copy of the build folder's install scripts and programs at `to`, every path into the build
// folder turned into `to`: what `cmake --install` writes into a build folder lands in the copy.
void copy_install_tree(const fs::path& build, const fs::path& to) {
  const std::string from = build.string() + "/";
  std::vector<fs::path> scripts = {build / "cmake_install.cmake"};
  const std::regex include(R"re(include\("([^"]+/cmake_install\.cmake)"\))re");
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::string text = slurp(scripts[i]);
    for (std::sregex_iterator m(text.begin(), text.end(), include), end; m != end; ++m) scripts.push_back((*m)[1].str());
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to.string() + "/");
    const fs::path out = to / fs::relative(scripts[i], build);
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << text;
  }
  fs::create_directories(to / "bin");
  for (const char* name : {"nimbet", "nimbet-hook", "nimbet-run"}) fs::copy_file(build / "bin" / name, to / "bin" / name);
}

// Every entry under `dir` whose owner is not `uid`.
std::vector<std::string> not_owned_by(const fs::path& dir, uid_t uid) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) out.push_back(fs::relative(e.path(), dir).string());
  }
  return out;
}

}  // namespace

// The order the README gives: built as the user, `sudo make install`, then the user's own
// `make install PREFIX=~/.local`. Root's install leaves nothing in the user's build folder
// that the user cannot rewrite; a manifest an older install left there as root is no obstacle.
TEST(InstallE2E, AnInstallAsRootLeavesTheBuildFolderToItsOwner) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  constexpr uid_t kUser = 65534;
  TempDir root;
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path build = root.path() / "build", home = root.path() / "home";
  copy_install_tree(fs::path(NIMBET_BIN_DIR).parent_path(), build);
  fs::create_directories(home);
  for (const auto& p : {build, home}) {
    ASSERT_EQ(run({.argv = {"/bin/chown", "-R", "65534:65534", p.string()}}).exit_code, 0);
  }
  const auto make_install = [&](const fs::path& prefix, std::vector<std::string> as) {
    for (const auto& a : std::vector<std::string>{"/usr/bin/env", "HOME=" + home.string(), "make", "-s", "-C",
                                                  NIMBET_SOURCE_DIR, "install", "BUILD=" + build.string(),
                                                  "PREFIX=" + prefix.string()})
      as.push_back(a);
    return run({.argv = as}, 120s);
  };

  auto system = make_install(root.path() / "system", {});
  ASSERT_EQ(system.exit_code, 0) << system.out << system.err;
  EXPECT_TRUE(fs::is_regular_file(root.path() / "system/share/applications/cn.nimbet.desktop.desktop"));
  EXPECT_EQ(not_owned_by(build, kUser), std::vector<std::string>{});

  // As an older install left it: the manifest root's and read-only.
  ASSERT_TRUE(fs::exists(build / "install_manifest.txt"));
  ASSERT_EQ(::chown((build / "install_manifest.txt").c_str(), 0, 0), 0);
  auto user = make_install(home / ".local", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(user.exit_code, 0) << user.out << user.err;
  const fs::path entry = home / ".local/share/applications/cn.nimbet.desktop.desktop";
  EXPECT_NE(slurp(entry).find("\nExec=\"" + (home / ".local/bin/nimbet").string() + "\"\n"), std::string::npos);
  EXPECT_TRUE(slurp(home / ".local/bin/nimbet") == slurp(build / "bin/nimbet"));
  EXPECT_EQ(not_owned_by(build, kUser), std::vector<std::string>{});
}

TEST(InstallE2E, TheInstalledProgramFindsItsPetsAndNamesItsOwnPrograms) {
  TempDir root;
  const fs::path prefix = root.path() / "my prefix";  // a space, as a home folder may have
  const fs::path build = fs::path(NIMBET_BIN_DIR).parent_path();
  auto installed = run({.argv = {"/usr/bin/env", "cmake", "--install", build.string(), "--prefix", prefix.string()}}, 120s);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  for (const char* name : {"nimbet", "nimbet-hook", "nimbet-run"}) {
    EXPECT_EQ(fs::status(prefix / "bin" / name).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << name;
  }
  const fs::path shipped = fs::path(NIMBET_SOURCE_DIR) / "resources/pet_packages";
  const fs::path packages = prefix / "share/nimbet/pet_packages";
  ASSERT_EQ(zips_in(packages), zips_in(shipped));
  for (const auto& zip : zips_in(shipped)) EXPECT_TRUE(slurp(packages / zip) == slurp(shipped / zip)) << zip;
  for (const char* size : {"32x32", "256x256"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor" / size / "apps/cn.nimbet.desktop.png")) << size;
  }
  const fs::path entry = prefix / "share/applications/cn.nimbet.desktop.desktop";
  auto valid = run({.argv = {"/usr/bin/desktop-file-validate", entry.string()}});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "");
  const std::string exec = "Exec=\"" + (prefix / "bin/nimbet").string() + "\"\n";
  EXPECT_NE(slurp(entry).find("\n" + exec), std::string::npos) << slurp(entry);
  EXPECT_NE(slurp(entry).find("\nIcon=cn.nimbet.desktop\n"), std::string::npos) << slurp(entry);

  // A new user starts the installed program; the build tree's pets are not where it looks.
  Port7337Lock port_lock;
  Folders f;
  TempDir config;
  // Not on PATH: the machine's own installs stay out of it.
  ChildOptions o = f.options({{"XDG_CONFIG_HOME", config.str()}, {"PATH", "/usr/bin:/bin"}});
  o.argv[0] = (prefix / "bin/nimbet").string();
  Child nimbet(o);
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)", 30s)) << nimbet.err_so_far();

  nimbet.write_stdin(R"({"id":1,"cmd":"zededu_list","args":{}})" "\n");
  auto listed = nimbet.wait_for_line("{\"id\":1,", 30s);
  ASSERT_TRUE(listed) << nimbet.out_so_far() << nimbet.err_so_far();
  std::set<std::string> ids;
  const auto pets = nlohmann::json::parse(*listed);
  for (const auto& pet : pets["ok"]) ids.insert(pet["meta"]["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"blob", "sprout"})) << *listed;

  // Launch at login, the hook entries and the command-line tool all come from the prefix.
  nimbet.write_stdin(R"({"id":2,"cmd":"autostart_set","args":{"enabled":true}})" "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":2,"ok":null})", 30s)) << nimbet.out_so_far();
  EXPECT_NE(slurp(config.path() / "autostart/cn.nimbet.desktop.desktop").find("\n" + exec), std::string::npos);
  nimbet.write_stdin(R"({"id":3,"cmd":"install_hook","args":{"tool":"claude"}})" "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":3,"ok":"Installed hook for claude"})", 30s)) << nimbet.out_so_far();
  EXPECT_TRUE(slurp(f.home.path() / ".nimbet/bin/nimbet-hook") == slurp(prefix / "bin/nimbet-hook"));
  nimbet.write_stdin(R"({"id":4,"cmd":"install_cli_to_path","args":{}})" "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":4,"ok":)", 30s)) << nimbet.out_so_far();
  EXPECT_TRUE(slurp(f.home.path() / ".local/bin/nimbet") == slurp(prefix / "bin/nimbet-run"));
  nimbet.write_stdin(R"({"id":5,"cmd":"cli_install_status","args":{}})" "\n");
  auto status = nimbet.wait_for_line(R"({"id":5,)", 30s);
  ASSERT_TRUE(status) << nimbet.out_so_far();
  EXPECT_TRUE(nlohmann::json::parse(*status)["ok"]["installed"].get<bool>()) << *status;
  EXPECT_TRUE(nlohmann::json::parse(*status)["ok"]["removable"].get<bool>()) << *status;
  nimbet.write_stdin(R"({"id":6,"cmd":"uninstall_cli_from_path","args":{}})" "\n");
  ASSERT_TRUE(nimbet.wait_for_line(R"({"id":6,"ok":)", 30s)) << nimbet.out_so_far();
  EXPECT_FALSE(fs::exists(f.home.path() / ".local/bin/nimbet"));

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);

  // Started again with the prefix on PATH, as a system-wide install is: `nimbet run` works in
  // any terminal already, so the tool is installed, Uninstall has nothing of ours to remove,
  // and Install puts no launcher in front of the desktop program.
  o.env_set["PATH"] = (prefix / "bin").string() + ":/usr/bin:/bin";
  Child again(o);
  ASSERT_TRUE(again.wait_for_err("running (headless)", 30s)) << again.err_so_far();
  again.write_stdin(R"({"id":1,"cmd":"cli_install_status","args":{}})" "\n");
  status = again.wait_for_line(R"({"id":1,)", 30s);
  ASSERT_TRUE(status) << again.out_so_far();
  const auto answer = nlohmann::json::parse(*status)["ok"];
  EXPECT_EQ(std::pair(answer["installed"], answer["removable"]), std::pair(nlohmann::json(true), nlohmann::json(false)))
      << *status;
  again.write_stdin(R"({"id":2,"cmd":"install_cli_to_path","args":{}})" "\n");
  const std::string available = R"({"id":2,"ok":"PATH 上的 )" + (prefix / "bin/nimbet").string() +
                                " 已能在终端里运行 `nimbet run <tool>`，无需再安装\"}";
  EXPECT_TRUE(again.wait_for_line(available, 30s)) << again.out_so_far();
  EXPECT_FALSE(fs::exists(f.home.path() / ".local/bin/nimbet"));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(30s).exit_code, 0);
}

TEST(InstallE2E, APerUserInstallKeepsTheDesktopProgramAndItsRunStartsASession) {
  if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/script")) GTEST_SKIP() << "needs tmux and script";
  Folders f;
  TempDir fakes, project, rec, empty;
  const fs::path local = f.home.path() / ".local";
  const fs::path build = fs::path(NIMBET_BIN_DIR).parent_path();
  const auto make_install = [&](const fs::path& from) {
    return run({.argv = {"/usr/bin/env", "make", "-s", "-C", NIMBET_SOURCE_DIR, "install", "BUILD=" + from.string(),
                         "PREFIX=" + local.string()}},
               120s);
  };
  // Nothing built: said, and nothing installed.
  auto nothing = make_install(empty.path());
  EXPECT_NE(nothing.exit_code, 0);
  EXPECT_NE(nothing.err.find("is not built: run make build first"), std::string::npos) << nothing.err;
  EXPECT_FALSE(fs::exists(local));
  auto installed = make_install(build);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path desktop = local / "bin/nimbet";
  const std::string bytes = slurp(desktop);
  ASSERT_EQ(bytes, slurp(build / "bin/nimbet"));
  const auto unchanged = [&] { return fs::exists(desktop) && slurp(desktop) == bytes; };
  // The built programs carry what the command-line install tells them apart by.
  using nimbet::tmux::CliTarget;
  EXPECT_EQ(nimbet::tmux::classify_cli_target(local / "bin/nimbet-run", "/none"), CliTarget::Launcher);
  EXPECT_EQ(nimbet::tmux::classify_cli_target(desktop, "/none"), CliTarget::DesktopWithRun);

  // The agent: records its arguments, folder and tmux session, then ends.
  const fs::path record = rec.path() / "claude";
  std::ofstream(fakes.path() / "claude") << "#!/bin/sh\necho \"$*|$(pwd -P)|$NT_TMUX_SESSION\" >> '" << record.string()
                                         << "'\n";
  std::ofstream(fakes.path() / "x-terminal-emulator")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (rec.path() / "terminal").string() << "'\n";
  for (const char* name : {"claude", "x-terminal-emulator"}) {
    fs::permissions(fakes.path() / name, fs::perms(0755));
  }
  PrivateTmux tmux;
  auto env = tmux.env();
  env["PATH"] = local.string() + "/bin:" + fakes.str() + ":/usr/bin:/bin";
  env["HOME"] = f.home.str();
  env["XDG_CONFIG_HOME"] = (f.home.path() / ".config").string();
  env["TERM"] = "xterm";
  env["SHELL"] = "/bin/sh";  // what `script` runs the command with
  const std::vector<std::string> unset = {"TMUX", "TMUX_PANE", "NIMBET_SERVER", "WSL_DISTRO_NAME", "WSL_INTEROP"};
  // A command in a terminal of its own (tmux needs one), as the user types it.
  const auto in_terminal = [&](const std::vector<std::string>& argv) {
    Child c({.argv = {"/usr/bin/script", "-qec", shell_quote(argv), "/dev/null"},
             .env_set = env,
             .env_unset = unset,
             .cwd = project.str(),
             .keep_stdin_open = true});
    return c.wait(60s);
  };
  const auto sessions_run = [&] {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const std::string folder = fs::canonical(project.path()).string();
  // The agent's line: its arguments, the project folder, and the launcher's tmux session.
  const auto ran_in_session = [&](const std::string& line, const std::string& args) {
    const std::string head = args + "|" + folder + "|";
    return line.starts_with(head) && std::regex_match(line.substr(head.size()), std::regex("nt-[0-9a-f]{8}"));
  };

  // `nimbet run` by the desktop program: the launcher beside it takes over. Nobody else's
  // desktop program may get its registration.
  Port7337Lock port_lock;
  auto usage = run({.argv = {desktop.string(), "run"}, .env_set = env, .env_unset = unset});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("nimbet run <tool> [args...]"), std::string::npos) << usage.err;
  auto typed = in_terminal({"nimbet", "run", "claude", "--resume", "x"});
  EXPECT_EQ(typed.exit_code, 0) << typed.out << typed.err;
  ASSERT_EQ(sessions_run().size(), 1u) << typed.out;
  EXPECT_TRUE(ran_in_session(sessions_run()[0], "--resume x")) << sessions_run()[0];

  ChildOptions o = f.options(env, unset);
  o.argv[0] = desktop.string();
  o.env_set["DISPLAY"] = ":99";
  o.env_unset.push_back("WAYLAND_DISPLAY");
  Child nimbet(o);
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)", 30s)) << nimbet.err_so_far();
  int id = 0;
  const auto call = [&](const std::string& cmd, const std::string& args = "{}") {
    ++id;
    nimbet.write_stdin("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n");
    auto line = nimbet.wait_for_line("{\"id\":" + std::to_string(id) + ",", 30s);
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  };

  // The desktop program is the command-line tool already: installed, nothing for Uninstall to
  // remove, and nothing is touched.
  EXPECT_EQ(call("cli_install_status")["ok"]["installed"], true);
  EXPECT_EQ(call("cli_install_status")["ok"]["removable"], false);
  auto r = call("install_cli_to_path");
  EXPECT_TRUE(r.contains("ok")) << r;
  EXPECT_TRUE(unchanged());
  r = call("uninstall_cli_from_path");
  EXPECT_TRUE(r.contains("error")) << r;
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(call("cli_install_status")["ok"]["installed"], true);

  // A project launch needs the desktop's folder picker; the script it writes runs the launcher
  // found beside the installed program, in the folder.
  r = call("launch_tool_for_project", R"({"tool":"claude"})");
  EXPECT_NE(r.value("error", "").find("a folder picker needs the desktop"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(rec.path() / "terminal"));
  const auto launcher = nimbet::tmux::find_launcher_build(desktop.parent_path());
  ASSERT_EQ(launcher, local / "bin/nimbet-run");
  const fs::path script_path = rec.path() / "launch.sh";
  std::ofstream(script_path) << nimbet::tmux::wsl_launch_script(project.str(), *nimbet::tmux::tool_command("claude"),
                                                                *launcher);
  auto launched = in_terminal({"/usr/bin/env", "SHELL=/bin/true", "/bin/bash", script_path});
  EXPECT_NE(launched.out.find("nimbet exited with status 0"), std::string::npos) << launched.out << launched.err;
  ASSERT_EQ(sessions_run().size(), 2u) << launched.out;
  EXPECT_TRUE(ran_in_session(sessions_run()[1], "")) << sessions_run()[1];
  EXPECT_TRUE(unchanged());

  // Upgraded in place while it runs (a new file renamed over it): launch at login names the
  // installed program, and it still knows itself as the command-line tool.
  fs::copy_file(build / "bin/nimbet", local / "bin/.nimbet.new");
  fs::rename(local / "bin/.nimbet.new", desktop);
  r = call("autostart_set", R"({"enabled":true})");
  EXPECT_TRUE(r.contains("ok")) << r;
  const std::string entry = slurp(f.home.path() / ".config/autostart/cn.nimbet.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + desktop.string() + "\"\n"), std::string::npos) << entry;
  EXPECT_EQ(call("cli_install_status")["ok"]["installed"], true);

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);
}
