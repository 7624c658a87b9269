// `cmake --install` into a fresh prefix, then the installed program run by a new user: it
// finds its built-in pets beside itself and names its own installed programs in what it writes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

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

}  // namespace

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
  ChildOptions o = f.options({{"XDG_CONFIG_HOME", config.str()}});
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

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);
}
