// A temporary home for installer tests: fake folders, WSL facts and running program, with a
// fake hook program beside the program that records its arguments.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json_reader.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_wsl_facts.h"
#include "tools/hook_installer.h"

namespace nimbet::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JSON text the test wrote or read back; a test failure (and null) when it does not parse.
inline nlohmann::json parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : nlohmann::json();
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct InstallerRig {
  TempDir root;
  fs::path home;
  fs::path app_dir = root.path() / "app";
  fs::path record = root.path() / "hook-args";
  platform::FakeKnownFolders folders;
  platform::FakeWslFacts wsl;
  platform::FakeHostFacts host;
  std::map<std::string, std::string> vars;

  explicit InstallerRig(const std::string& home_name = "h") : home(root.path() / home_name) {
    fs::create_directories(home);
    folders.home = home;
    host.exe = app_dir / "nimbet";
    put_hook_program(app_dir / "nimbet-hook");
  }

  // A shell script that appends each argument on a line of its own to `record`.
  void put_hook_program(const fs::path& p) const {
    put(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done\n");
    fs::permissions(p, fs::perms(0755));
  }

  // A second temporary home for WSL; the native home is seen from WSL as /mnt/c/Users/user.
  fs::path wsl_on() {
    const fs::path w = root.path() / "wsl";
    fs::create_directories(w);
    wsl.home = w;
    wsl.path_map = {{home.string(), "/mnt/c/Users/user"}};
    return w;
  }

  tools::InstallerEnv env() const {
    return tools::InstallerEnv{folders, wsl, host, [this](const char* n) -> std::optional<std::string> {
                                 auto it = vars.find(n);
                                 if (it == vars.end() || it->second.empty()) return std::nullopt;
                                 return it->second;
                               }};
  }

  fs::path stable_copy() const { return home / ".nimbet" / "bin" / "nimbet-hook"; }
  // The native command line for a source.
  std::string command(const std::string& source) const {
    return tools::sh_quote(stable_copy().string()) + " --source " + tools::sh_quote(source);
  }
};

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace nimbet::test
