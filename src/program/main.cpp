/*
 * Turns the command line into one of three outcomes: a hand-over to the launcher, a short answer
 * on the terminal, or a call of run_program. The options are filled in completely here, including
 * the window system and a factory for the shell, so the program proper never looks at argv.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/gtk/gtk_shell.h"
#include "platform/executable_path.h"
#include "platform/window_system.h"
#include "platform/x11/x11_window_system.h"
#include "program/program.h"
#include "tmux/cli_install.h"
#include "tmux/wsl_integration.h"

namespace {

// `nimbet run <tool> ...` is the launcher's command line: where the desktop program is the
// `nimbet` on PATH (a per-user install puts it in ~/.local/bin), it becomes the launcher beside
// it, in this process, before any guard, window or set-up. Returns only on failure.
int hand_over_to_launcher(int argc, char** argv) {
  auto launcher = nimbet::tmux::launcher_build_beside(nimbet::platform::LinuxExecutablePath());
  std::string reason;
  if (launcher) {
    // Only the program's own name is replaced; the loop starts at 1, so `nimbet run foo -x`
    // reaches the launcher as its path followed by `run foo -x`.
    std::vector<std::string> words{launcher->string()};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    // The pointers refer into the strings of `words`, which must stay unchanged from here to
    // execv; the list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    ::execv(args.front(), args.data());
    // A successful execv does not return, so reaching this line means it failed and errno tells
    // why.
    reason = launcher->string() + ": " + std::strerror(errno);
  } else {
    reason = launcher.error();
  }
  std::fprintf(stderr, "%s, which cannot be run (%s)\n", std::string(nimbet::tmux::kHandOverMark).c_str(),
               reason.c_str());
  // 127 is the code shells use for a command that could not be found.
  return 127;
}

void print_help() {
  std::puts(
      "Usage: nimbet [--headless] [--help] [--version]\n"
      "       nimbet run <tool> [args...]\n"
      "\n"
      "Desktop companion for AI coding agents. Listens on 127.0.0.1:7337 for hook events.\n"
      "Without --headless it runs once per user with its windows and tray; a second start\n"
      "shows the running program's panel and ends.\n"
      "\n"
      "  --headless   run without windows or tray; window events are printed on standard\n"
      "               output as JSON lines\n"
      "  run          start an agent tool in a tmux session the phone can drive, through\n"
      "               the launcher nimbet-run installed beside this program\n"
      "  --help       show this help\n"
      "  --version    show the version");
}

}  // namespace

int main(int argc, char** argv) {
  // This test has to precede the option loop, which would refuse `run` as an unknown argument.
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) return hand_over_to_launcher(argc, argv);
  nimbet::program::ProgramOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  // The first deciding argument wins: `--help --bad` prints the help and returns 0, while `--bad
  // --help` returns 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_help();
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("nimbet %s\n", NIMBET_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "nimbet: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (!options.headless) nimbet::desktop::gtk::prepare_process_environment();
  // Only a factory is stored; the shell itself is made later, once this start is known to be the
  // one that keeps running.
  options.make_shell = [] { return nimbet::desktop::gtk::make_gtk_shell(); };
  // A headless run never touches a display.
  options.windows = options.headless
                        ? nimbet::platform::no_display_window_system("no X display (nimbet runs headless)")
                        : nimbet::platform::x11::open_window_system();
  return nimbet::program::run_program(options);
}
