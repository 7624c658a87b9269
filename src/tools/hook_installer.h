// Installing Nimbet's hook entries and plugin files into the agent tools.
//
// The installers are not built yet: nothing is installed, so there is nothing to refresh.
#pragma once
#include <filesystem>

#include "core/error.h"

namespace nimbet::tools {

// Where an installer works: the home folder whose tool files it edits, and whether the hook
// command is written in its WSL form.
struct InstallTarget {
  std::filesystem::path home;
  bool wsl = false;
};

// Rewrites the payloads (plugin scripts, the stable hook copy) of the tools whose hooks are
// installed under `target`, so that they match this build.
Status refresh_installed_payloads(const InstallTarget& target);

}  // namespace nimbet::tools
