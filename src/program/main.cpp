#include <cstdio>
#include <cstring>

#include "platform/window_system.h"
#include "platform/x11/x11_window_system.h"
#include "program/program.h"

namespace {

void print_help() {
  std::puts(
      "Usage: nimbet [--headless] [--help] [--version]\n"
      "\n"
      "Desktop companion for AI coding agents. Listens on 127.0.0.1:7337 for hook events.\n"
      "\n"
      "  --headless   run without windows or tray; window events are printed on standard\n"
      "               output as JSON lines\n"
      "  --help       show this help\n"
      "  --version    show the version");
}

}  // namespace

int main(int argc, char** argv) {
  nimbet::program::ProgramOptions options;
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
  if (!options.headless) {
    std::fprintf(stderr, "nimbet: the desktop windows are not built yet; run `nimbet --headless`\n");
    return 2;
  }
  // A headless run never touches a display.
  options.windows = options.headless
                        ? nimbet::platform::no_display_window_system("no X display (nimbet runs headless)")
                        : nimbet::platform::x11::open_window_system();
  return nimbet::program::run_program(options);
}
