/*
 * Checks what the program learns about its host: Windows paths turned into WSL ones, its own
 * executable and shell, and the documents folder named in user-dirs.dirs. The last test changes
 * HOME and XDG_CONFIG_HOME for the whole process and rewrites the file between calls on one
 * LinuxKnownFolders, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.h"
#include "platform/host_facts.h"
#include "platform/known_folders.h"
#include "platform/wsl_facts.h"

using namespace nimbet;
namespace fs = std::filesystem;

TEST(WslPaths, WindowsPathsOnADriveConvert) {
  // A drive letter, a colon and a slash of either kind are needed: "C:\x" gives "/mnt/c/x" with
  // the letter in lower case, while "C:x" and "C:" lack the slash and give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(C:\x)", "/mnt/c/x"},
      {R"(\\?\C:\x)", "/mnt/c/x"},
      {"d:/Users/a b/.nimbet", "/mnt/d/Users/a b/.nimbet"},
      {R"(C:\)", "/mnt/c/"},
      {R"(\\server\share\x)", std::nullopt},
      {R"(x\y)", std::nullopt},
      {"C:", std::nullopt},
      {"C:x", std::nullopt},
      {"/home/u", std::nullopt},
      {"1:\\x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::windows_to_wsl_path(in), out) << in;
  // Native Linux has no WSL home and converts nothing.
  platform::LinuxWslFacts linux_facts;
  EXPECT_FALSE(linux_facts.wsl_home());
  EXPECT_FALSE(linux_facts.wsl_path("/home/u"));
}

TEST(HostFacts, LinuxNamesThisProgramAndAPosixShell) {
  platform::LinuxHostFacts host;
  auto exe = host.executable_path();
  ASSERT_TRUE(exe);
  // Compares the files themselves, so another spelling of the same path passes too.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(host.native_shell(), platform::CommandShell::Posix);
}

TEST(KnownFolders, DocumentsComeFromUserDirs) {
  test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  platform::LinuxKnownFolders folders;
  EXPECT_FALSE(folders.documents());
  fs::create_directories(home.path() / ".config");
  const auto write = [&](const std::string& text) { std::ofstream(home.path() / ".config/user-dirs.dirs") << text; };
  write("# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(folders.documents(), home.path() / "Dokumente");
  write("XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(folders.documents(), fs::path("/srv/docs"));
  // With xdg-user-dirs, a folder set to the home folder itself counts as disabled.
  write("XDG_DOCUMENTS_DIR=\"$HOME/\"\n");  // switched off
  EXPECT_FALSE(folders.documents());
  // XDG_CONFIG_HOME moves the file.
  test::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
  // The new folder has no file yet, and the one under .config must not be used in its place.
  EXPECT_FALSE(folders.documents());
  std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(folders.documents(), home.path() / "Docs");
  ::unsetenv("XDG_CONFIG_HOME");
}
