// Temporary folders for one run of `nimbet --headless`: HOME, XDG_DATA_HOME and the working
// folder, with the options that start the program in them.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

namespace nimbet::test {

struct Folders {
  TempDir home, data, cwd;
  std::filesystem::path app_dir() const { return data.path() / "com.nimbet.desktop"; }
  ChildOptions options(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> unset = {}) const {
    ChildOptions o{.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet", "--headless"},
                   .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}, {"TZ", "XST-8"}},
                   .env_unset = {"NT_DEBUG_LOG", "NT_SERVER_URL"},
                   .cwd = cwd.str(),
                   .keep_stdin_open = true};
    for (auto& [k, v] : extra_env) o.env_set[k] = v;
    for (auto& u : unset) {
      o.env_set.erase(u);
      o.env_unset.push_back(u);
    }
    return o;
  }
};

}  // namespace nimbet::test
