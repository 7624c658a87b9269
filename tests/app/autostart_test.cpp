/*
 * Checks the desktop autostart entry from three sides: the text of its Exec line, the file that
 * the XDG store writes and removes, and the messages that come back when the path or the store
 * fails. The Exec check reads a generated entry back as a desktop would and compares the resulting
 * arguments with the path that went in. The file tests build an XdgFolders first, so that HOME and
 * XDG_CONFIG_HOME already point at temporary folders when the store is used. The last test also
 * uses a fake store whose errors are set by hand.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>

#include "app/autostart.h"
#include "core/files.h"
#include "fakes/child_process.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_autostart_store.h"
#include "platform/fake/fake_platform.h"

using namespace nimbet;
using namespace nimbet::app;
using nimbet::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// What a desktop does with the Exec line: read the key (string unescaping), expand "%%",
// then split it as a shell would.
std::vector<std::string> launch_argv(const std::string& entry_text) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> argv;
  // Text that does not load, has no Exec key or does not parse as a command leaves argv empty,
  // which can never equal the caller's list of one path.
  if (g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        // Skips the first sign of a pair and copies the second, so "/opt/50%%/n" becomes
        // "/opt/50%/n". A lone "%" is copied unchanged, as field codes are not expanded here.
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
      }
      g_free(exec);
      gchar** parsed = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), nullptr, &parsed, nullptr)) {
        for (gchar** a = parsed; *a; ++a) argv.emplace_back(*a);
        g_strfreev(parsed);
      }
    }
  }
  g_key_file_free(kf);
  return argv;
}

TEST(AutostartEntry, ExecLineGivesBackExactlyThePath) {
  test::TempDir dir;
  const std::string validator = "/usr/bin/desktop-file-validate";
  // The validator is an extra: on a machine without it the round trip alone decides.
  const bool can_validate = fs::exists(validator);
  // Each path but the first strains a layer of the escaping: a space splits words, "$", quotes,
  // backquotes and backslashes mean something inside shell quotes, "%" starts a field code, and
  // the last path is not ASCII.
  for (const std::string path : {"/opt/nimbet/nimbet", "/opt/a b/nimbet", "/opt/x$y\"z", "/opt/50%/n", "/opt/a\\b",
                                  "/opt/`q`/n", "/opt/日本/n"}) {
    auto entry = platform::autostart_desktop_entry({"cn.nimbet.desktop", "Nimbet", path});
    ASSERT_TRUE(entry.has_value()) << path;
    // The expected list has exactly one element, so "/opt/a b/nimbet" split at its space fails
    // too.
    EXPECT_EQ(launch_argv(*entry), std::vector<std::string>{path}) << *entry;
    if (can_validate) {
      const auto file = dir.path() / "cn.nimbet.desktop.desktop";
      ASSERT_TRUE(files::write_atomic(file, *entry));
      auto r = test::run({.argv = {validator, file.string()}});
      EXPECT_EQ(r.exit_code, 0) << path << "\n" << r.out << r.err;
    }
  }
  // One backslash in the path becomes four: shell quoting doubles it, then the key file's string
  // escaping doubles both. launch_argv undoes the two layers in the opposite order.
  EXPECT_EQ(*platform::desktop_exec_value("/opt/a\\b"), R"("/opt/a\\\\b")");
  EXPECT_EQ(*platform::desktop_exec_value("/opt/50%/n"), R"("/opt/50%%/n")");
  // These characters are refused rather than escaped, so there is no value at all.
  for (const std::string bad : {"/opt/a=b/n", "/opt/new\nline/n", "/opt/tab\t/n"}) {
    EXPECT_FALSE(platform::desktop_exec_value(bad).has_value()) << bad;
  }
}

// Members are built in order, so both folders exist before the overrides take their paths, and the
// overrides are destroyed before the folders they name.
struct XdgFolders {
  test::TempDir home, config;
  ScopedEnv h{"HOME", home.str()};
  ScopedEnv x{"XDG_CONFIG_HOME", config.str()};
  fs::path file() const { return config.path() / "autostart" / "cn.nimbet.desktop.desktop"; }
};

TEST(Autostart, SwitchesTheXdgEntry) {
  XdgFolders f;
  platform::XdgAutostartStore store;
  platform::FakeExecutablePath exe(fs::path("/opt/a b/nimbet"));
  EXPECT_FALSE(autostart_enabled(exe, store));

  ASSERT_TRUE(autostart_set(exe, store, true));
  // Switching on a second time must succeed and leave the entry as it was.
  ASSERT_TRUE(autostart_set(exe, store, true));
  EXPECT_TRUE(autostart_enabled(exe, store));
  EXPECT_EQ(*files::read_file(f.file()),
            "[Desktop Entry]\nType=Application\nName=Nimbet\nExec=\"/opt/a b/nimbet\"\nTerminal=false\n");
  // A temporary file left beside the entry by the write would raise this count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.file().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart_set(exe, store, false));
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_TRUE(autostart_set(exe, store, false));  // nothing there: still fine
  EXPECT_FALSE(autostart_enabled(exe, store));
}

TEST(Autostart, TheDesktopsSwitchOffCountsAndSwitchingOnMendsIt) {
  XdgFolders f;
  platform::XdgAutostartStore store;
  platform::FakeExecutablePath exe(fs::path("/opt/nimbet/nimbet"));
  fs::create_directories(f.file().parent_path());
  // Only the [Desktop Entry] group counts. In the third text the spaces around "=" are accepted
  // and Hidden=true under [Other] is ignored, so it is on, although its Exec names /x and not the
  // program's own path.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
      {"# mine\n[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden = false\n[Other]\nHidden=true\n", true},
      {"Exec=/x\n", false},
      {"[Something Else]\nExec=/x\n", false},
      {"not an entry\n", false},
  };
  for (const auto& [text, on] : cases) {
    // The unnamed stream truncates the file and closes it at the end of the statement, so the
    // store reads the whole new text.
    std::ofstream(f.file()) << text;
    EXPECT_EQ(autostart_enabled(exe, store), on) << text;
  }
  // This entry is hidden and has no Exec, so switching on has to rewrite it and cannot settle for
  // a file being there.
  std::ofstream(f.file()) << "[Desktop Entry]\nHidden=true\n";
  ASSERT_TRUE(autostart_set(exe, store, true));
  EXPECT_TRUE(autostart_enabled(exe, store));
}

TEST(Autostart, AFolderInTheFilesPlaceFailsTheSwitchOff) {
  XdgFolders f;
  platform::XdgAutostartStore store;
  platform::FakeExecutablePath exe(fs::path("/opt/nimbet/nimbet"));
  // Makes a folder under the entry's own name and puts another inside it, so the check below can
  // show that nothing was removed.
  fs::create_directories(f.file() / "inside");
  auto off = autostart_set(exe, store, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), "Disable autostart failed: Is a directory");
  EXPECT_TRUE(fs::is_directory(f.file() / "inside"));
  EXPECT_FALSE(autostart_enabled(exe, store));
  auto on = autostart_set(exe, store, true);
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().starts_with("Enable autostart failed: ")) << on.error();
}

TEST(Autostart, ARelativeConfigHomeCountsAsUnset) {
  XdgFolders f;
  // Takes the place of the absolute path set by XdgFolders. Declared later, it is destroyed first,
  // so the two overrides nest.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  platform::XdgAutostartStore store;
  platform::FakeExecutablePath exe(fs::path("/opt/nimbet/nimbet"));
  ASSERT_TRUE(autostart_set(exe, store, true));
  EXPECT_TRUE(fs::exists(f.home.path() / ".config" / "autostart" / "cn.nimbet.desktop.desktop"));
}

TEST(Autostart, FailuresOfThePathAndTheStore) {
  platform::FakeAutostartStore store;
  platform::FakeExecutablePath none(std::unexpected(std::string("No such file or directory")));
  platform::FakeExecutablePath exe(fs::path("/opt/nimbet/nimbet"));
  EXPECT_EQ(autostart_set(none, store, true).error(), "Cannot determine app path: No such file or directory");
  EXPECT_FALSE(autostart_enabled(none, store));

  platform::XdgAutostartStore xdg;
  platform::FakeExecutablePath with_equals(fs::path("/opt/a=b/n"));
  EXPECT_EQ(autostart_set(with_equals, xdg, true).error(),
            "autostart init failed: the program's path holds \"=\" or a control character");

  ASSERT_TRUE(autostart_set(exe, store, true));
  EXPECT_EQ(store.entry()->program, fs::path("/opt/nimbet/nimbet"));
  EXPECT_EQ(store.entry()->name, "cn.nimbet.desktop");
  // The entry stored above is still there, so the answer "off" comes from the read error alone.
  store.read_error_ = "Input/output error";
  EXPECT_FALSE(autostart_enabled(exe, store));
  store.write_error_ = "No space left on device";
  EXPECT_EQ(autostart_set(exe, store, true).error(), "Enable autostart failed: No space left on device");
  // write_error_ is still set, so this also shows that switching off reports the delete error and
  // not the write error.
  store.delete_error_ = "Permission denied";
  EXPECT_EQ(autostart_set(exe, store, false).error(), "Disable autostart failed: Permission denied");
}

}  // namespace
