// Calls on standard input under --headless, one per line: {"id":…,"cmd":"<name>","args":{…}}
// answered with {"id":…,"ok":<reply>} or {"id":…,"error":"<text>"} on standard output.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "app/lib.h"

namespace nimbet::program {

using app::CommandBridge;

// Handles one call line: `write_line` gets the answer line (with its line feed) once, now
// for a sync command or a bad line, later from the runtime for an async one. A blank line is
// ignored. `id` is echoed as given (null when the line has none).
void handle_call_line(CommandBridge& bridge, std::string_view line, std::function<void(std::string)> write_line);

// Runs the handling of one line somewhere else (the desktop program: on the window system's
// thread, where sync commands run).
using LineDispatch = std::function<void(std::function<void()> handle)>;

// Reads call lines from `fd` until its end or until `stop_fd` becomes readable; each answer
// is written to standard output as one write. Without `dispatch` lines are handled on the
// reading thread.
void serve_call_lines(CommandBridge& bridge, int fd, int stop_fd, const LineDispatch& dispatch = {});

}  // namespace nimbet::program
