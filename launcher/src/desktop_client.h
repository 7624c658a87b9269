// The launcher's side of its conversation with the desktop program: one JSON POST per
// request over plain HTTP/1.1 on loopback, with a second road through curl.exe inside WSL.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "env.h"
#include "launcher_info.h"

namespace nimbet::launcher {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:7337";

struct HttpTarget {
  std::string host;
  uint16_t port = 80;
  std::string path;
};

// "http://host[:port][/path]" split into its parts.
Result<HttpTarget> split_url(std::string_view url);

// The request bytes: request line, Host, Content-Type, Content-Length, Connection, body.
std::string build_request(const HttpTarget& target, std::string_view body);

// The body of a reply whose status is 2xx; otherwise the status line (or "no response").
Result<std::string> read_reply(std::string_view reply);

struct ClientLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds io{2000};
};

// The direct road: one request over a socket.
Result<std::string> post_direct(std::string_view url, std::string_view body, ClientLimits limits = {});

// The second road: curl.exe from Windows, body on its standard input.
Result<std::string> post_via_curl(std::string_view url, std::string_view body, const Env& env);

// The direct road, then inside WSL the second road after any failure.
Result<std::string> post_to_desktop(std::string_view url, std::string_view body, const Env& env,
                                    ClientLimits limits = {});

// NIMBET_SERVER when present and text (unchanged), else the default.
std::string server_base(const Env& env);

std::string register_body(std::string_view session_name, std::string_view tool, std::string_view cwd,
                          const LauncherInfo& info);
std::string lookup_body(std::string_view session_name);

// The `ai_session_id` string of a lookup reply, found by text search; nothing when absent or empty.
std::optional<std::string> find_ai_session_id(std::string_view reply);

// Posts the registration; on failure writes the warning line to `err`.
void register_session(std::string_view session_name, std::string_view tool, std::string_view cwd,
                      const LauncherInfo& info, const Env& env, std::FILE* err);

// The agent session bound to the tmux session, or nothing (silently) on any failure.
std::optional<std::string> lookup_agent_session(std::string_view session_name, const Env& env);

}  // namespace nimbet::launcher
