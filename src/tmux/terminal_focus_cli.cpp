/*
 * Maps a terminal application to the command-line tools it may have and runs them one after
 * another on a folder until one reports success. The folder is checked before the first run, and
 * programs start only through the caller's runner.
 */
#include "tmux/terminal_focus_cli.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode_case.h"

namespace nimbet::tmux {

std::vector<std::string> editor_cli_programs(std::string_view app) {
  // Lower-casing first makes the match ignore case: "Cursor" and "cursor" both give two entries,
  // the bare name before the bundle path.
  const std::string a = text::unicode_lower(app);
  if (a == "code") return {"code"};
  if (a == "code - insiders") return {"code-insiders"};
  if (a == "cursor") return {"cursor", "/Applications/Cursor.app/Contents/Resources/app/bin/cursor"};
  if (a == "windsurf") return {"windsurf"};
  if (a == "trae") return {"trae"};
  return {};
}

bool editor_cli_cwd_allowed(std::string_view cwd) {
  if (!cwd.starts_with('/')) return false;
  std::error_code ec;
  // With the error_code overload a failed lookup reads as false instead of throwing.
  return std::filesystem::is_directory(std::filesystem::path(cwd), ec);
}

bool focus_via_editor_cli(std::string_view app, std::string_view cwd, const ProgramRunner& run) {
  const auto programs = editor_cli_programs(app);
  if (programs.empty()) return false;
  auto logger = log::get("terminal_focus_cli");
  // The cwd comes from hook events: only a real folder goes to the editor, never an option.
  if (!editor_cli_cwd_allowed(cwd)) {
    logger->info("[focus_terminal] CLI focus skipped: cwd {} is not an existing absolute folder",
                 text::debug_quoted(cwd));
    return false;
  }
  const std::vector<std::string> args{"--reuse-window", std::string(cwd)};
  for (const auto& program : programs) {
    auto exited = run(program, args);
    // A tool that could not start and one that exits non-zero are treated alike: the next one is
    // tried.
    if (exited && *exited == 0) {
      logger->info("[focus_terminal] CLI focus OK: {} {}", program, cwd);
      return true;
    }
  }
  return false;
}

}  // namespace nimbet::tmux
