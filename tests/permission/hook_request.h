// Permission requests as nimbet-hook sends them: the same body (compact JSON, keys in
// ascending order, every key but plugin_version) and the same request head.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_write.h"

namespace nimbet::test {

// The defaults already make a complete request, so a test sets just the fields it is about. Unset
// optionals are not all treated alike in the body.
struct HookPermission {
  std::string source = "claude";
  std::string session = "S";
  std::string tool = "Bash";
  nlohmann::json input = {{"command", "rm -rf build"}};
  std::string id = "t1";
  std::optional<std::string> cwd = "/w";
  std::optional<std::string> transcript;
  std::optional<std::string> hook_version = "0.9.0";
  std::optional<std::string> plugin_version;  // the plugin scripts' key

  std::string body() const {
    nlohmann::json j = {{"pid", 0},           {"session_id", session}, {"source", source},
                        {"tool_input", input}, {"tool_name", tool},     {"tool_use_id", id}};
    // An unset cwd or transcript is sent as an explicit null, while an unset version key is left
    // out altogether: the defaults give "transcript_path":null and no plugin_version.
    j["cwd"] = cwd ? nlohmann::json(*cwd) : nlohmann::json();
    j["transcript_path"] = transcript ? nlohmann::json(*transcript) : nlohmann::json();
    if (hook_version) j["hook_version"] = *hook_version;
    if (plugin_version) j["plugin_version"] = *plugin_version;
    return json::compact(j);
  }

  std::string request(int port) const {
    // Built once, so that Content-Length counts the very bytes appended after the head.
    const std::string b = body();
    return "POST /permission HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
           "\r\nConnection: close\r\n\r\n" + b;
  }
};

// behavior goes in unescaped, so pass a plain word such as deny. An nlohmann::json object would
// sort decision ahead of hookEventName, hence the literal text.
inline std::string hook_answer(const std::string& behavior) {
  return R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":")" + behavior +
         R"("}}})";
}

}  // namespace nimbet::test
