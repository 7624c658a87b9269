/*
 * Turns lines of JSON read from a descriptor into command calls, and each result into one line of
 * JSON. The reading loop splits the bytes into lines and handles each directly or through a
 * dispatcher; the handler validates the line and passes the command a callback that writes the
 * answer. Async answers can come out of order, so the echoed id is what pairs an answer with its
 * call.
 */
#include "program/call_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/text.h"

namespace nimbet::program {

using namespace app;

namespace {

// The id and a successful reply are spliced in unchanged, so both must already be JSON text; only
// the error is quoted here. Id 7 with reply true gives {"id":7,"ok":true}.
std::string answer_line(std::string_view id, const Reply& reply) {
  std::string line = "{\"id\":" + std::string(id);
  if (reply) {
    line += ",\"ok\":" + *reply;
  } else {
    line += ",\"error\":" + json::quote(reply.error());
  }
  line += "}\n";
  return line;
}

void write_stdout(const std::string& line) {
  // One fwrite per line: stdio's lock keeps it whole beside the event lines.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void handle_call_line(CommandBridge& bridge, std::string_view line, std::function<void(std::string)> write_line) {
  if (text::is_blank(line)) return;
  if (auto parsed = json::parse(line); !parsed || !parsed->is_object()) {
    write_line(answer_line("null", fail("call line: " + (parsed ? std::string("not a JSON object") : parsed.error()))));
    return;
  }
  auto members = object_member_texts(line);
  if (!members) {
    write_line(answer_line("null", fail("call line: " + members.error())));
    return;
  }
  std::string id = "null";
  if (auto it = members->find("id"); it != members->end()) id = json::compact(nlohmann::json::parse(it->second));
  auto cmd_it = members->find("cmd");
  nlohmann::json cmd = cmd_it == members->end() ? nlohmann::json() : nlohmann::json::parse(cmd_it->second);
  // A line without cmd leaves a null value here and fails the same test. The id is read earlier so
  // that this error can carry it.
  if (!cmd.is_string()) {
    write_line(answer_line(id, fail("call line: `cmd` must be a string")));
    return;
  }
  std::string_view args = "{}";
  if (auto it = members->find("args"); it != members->end()) args = it->second;
  // The callback holds copies of id and write_line because it may run after this function has
  // returned.
  call_command_async(bridge, cmd.get<std::string>(), args,
                     [id, write_line](Reply r) { write_line(answer_line(id, r)); });
}

void serve_call_lines(CommandBridge& bridge, int fd, int stop_fd, const LineDispatch& dispatch) {
  auto handle = [&](std::string_view line) {
    if (!dispatch) return handle_call_line(bridge, line, write_stdout);
    // The line is copied because the view points into pending, which is erased after the complete
    // lines have been handed out.
    dispatch([&bridge, l = std::string(line)] { handle_call_line(bridge, l, write_stdout); });
  };
  std::string pending;
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the input, so a stop wins over bytes that are waiting, and an unfinished line
    // in pending is dropped. Any event counts, a hang-up included.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input: the reader stops, the program runs on
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle(line);
    }
    pending.erase(0, start);
  }
  // Reached at end of input or after a failed read: a last line without a line feed is still
  // handled.
  if (!text::is_blank(pending)) handle(pending);
}

}  // namespace nimbet::program
