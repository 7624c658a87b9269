#include "tmux/tmux_bridge_control.h"

#include "core/log.h"
#include "core/text.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_live.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_profiles.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

std::optional<nlohmann::json> binding_slash_profile(const TmuxBridge& bridge, std::string_view ai_session_id) {
  if (auto fixed = bridge.profile_for_test(ai_session_id)) return fixed;
  auto found = bridge.with_bindings([&](const BindingMap& m) -> std::optional<TmuxBinding> {
    auto it = m.find(ai_session_id);
    if (it == m.end() || !it->second.controllable) return std::nullopt;
    return it->second;
  });
  if (!found) return std::nullopt;
  nlohmann::json profile = tools::slash_commands_json(found->tool);
  if (profile.is_object()) {
    profile["terminal_controllable"] = true;
    if (found->superseded_session_id) profile["superseded_session_id"] = *found->superseded_session_id;
  }
  return profile;
}

void TmuxBridge::set_profile_for_test(std::string ai_session_id, nlohmann::json profile) {
  std::lock_guard lk(test_profiles_mu_);
  test_profiles_[std::move(ai_session_id)] = std::move(profile);
}

std::optional<nlohmann::json> TmuxBridge::profile_for_test(std::string_view ai_session_id) const {
  std::lock_guard lk(test_profiles_mu_);
  if (auto it = test_profiles_.find(ai_session_id); it != test_profiles_.end()) return it->second;
  return std::nullopt;
}

Result<TmuxBinding> binding_pane_target(const TmuxBridge& bridge, std::string_view ai_session_id) {
  auto found = bridge.with_bindings([&](const BindingMap& m) -> std::optional<TmuxBinding> {
    auto it = m.find(ai_session_id);
    if (it == m.end() || !it->second.controllable) return std::nullopt;
    return it->second;
  });
  if (!found) return fail("session not bound or not controllable");
  return std::move(*found);
}

asio::awaitable<std::optional<std::string>> live_pane_id(TmuxBridge& bridge, std::string tmux_name) {
  co_return co_await live_pane_id(bridge.runner(), std::move(tmux_name));
}

asio::awaitable<std::optional<std::string>> ensure_pane_ready(TmuxBridge& bridge, std::string tmux_name) {
  std::optional<std::string> pane = co_await live_pane_id(bridge.runner(), std::move(tmux_name));
  if (!pane) co_return std::nullopt;
  std::vector<std::string> query{"display-message", "-p", "-t", *pane, "#{pane_in_mode}"};
  Result<std::string> mode = co_await run_tmux(bridge.runner(), std::move(query));
  if (mode && text::trim(*mode) == "1") {
    std::vector<std::string> cancel{"send-keys", "-t", *pane, "-X", "cancel"};
    auto ignored = co_await run_tmux(bridge.runner(), std::move(cancel));
    (void)ignored;
  }
  co_return pane;
}

asio::awaitable<void> mark_uncontrollable(TmuxBridge& bridge, std::string ai_session_id) {
  std::optional<std::string> marked_name = bridge.with_bindings([&](BindingMap& m) -> std::optional<std::string> {
    const uint64_t now = bridge.now_secs();
    prune_stale_bindings(m, now);
    auto it = m.find(ai_session_id);
    if (it == m.end() || !it->second.controllable) return std::nullopt;
    it->second.controllable = false;
    it->second.uncontrollable_since = now;
    return it->second.tmux_name;
  });
  if (!marked_name) co_return;
  log::get("tmux_bridge")->info("[NT_TRACE][tmux:uncontrollable] ai_session={} tmux_name={}", ai_session_id,
                                *marked_name);
  co_await persist_bindings(bridge);
}

}  // namespace nimbet::tmux
