// The terminal bridge: agent sessions bound to tmux sessions that the phone can type into.
//
// Stand-in until the terminal bridge exists: it holds no bindings, so no session has a
// terminal profile; tests set one per session. binding_slash_profile keeps its final
// contract, so callers do not change when the real bridge arrives.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbet::tmux {

class TmuxBridge {
 public:
  TmuxBridge() = default;
  TmuxBridge(const TmuxBridge&) = delete;
  TmuxBridge& operator=(const TmuxBridge&) = delete;

  // Tests: the terminal profile of a controllable binding of `ai_session_id`
  // ("slash_commands", "terminal_controllable", and "superseded_session_id" after a rebind).
  void set_profile_for_test(std::string ai_session_id, nlohmann::json profile);

 private:
  friend std::optional<nlohmann::json> binding_slash_profile(const TmuxBridge&, std::string_view);
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json, std::less<>> profiles_;
};

// The profile of the session's binding when it is controllable: the tool's slash commands,
// "terminal_controllable": true and, when recorded, "superseded_session_id". None without a
// binding or for one that is not controllable. Never fails; takes the bridge's lock briefly.
std::optional<nlohmann::json> binding_slash_profile(const TmuxBridge& bridge, std::string_view session_id);

}  // namespace nimbet::tmux
