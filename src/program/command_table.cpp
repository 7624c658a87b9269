/*
 * Builds the list that ties each command name to the way it runs, the arguments it takes and the
 * body that answers it. A row has two body slots and fills exactly one: the first with a plain
 * function, the second with a body made by a helper, mostly coroutine_body. Some bodies are
 * composed here with what they need from elsewhere: login verify, bind poll and unbind get the
 * pairing lookup, while scan and connect-to-device get the connect routines. The list is built on
 * first use and then shared unchanged.
 */
#include "program/command_table.h"

#include "account/account_api.h"
#include "account/account_commands.h"
#include "account/auth_commands.h"
#include "app/activity_log.h"
#include "app/app_update.h"
#include "app/autostart.h"
#include "app/lib_async.h"
#include "app/stats_commands.h"
#include "ble/ble_commands.h"
#include "ble/ble_device_commands.h"
#include "ble/pairing.h"
#include "core/log.h"
#include "desktop/panel_commands.h"
#include "desktop/pet_commands.h"
#include "permission/approval_commands_bridge.h"
#include "program/ble_routines.h"
#include "program/hook_commands.h"
#include "program/pet_commands.h"
#include "program/runtime_status_commands.h"
#include "program/settings_commands.h"
#include "tmux/focus_commands.h"
#include "tmux/wsl_commands.h"
#include "tools/tool_config.h"

namespace nimbet::program {

using namespace app;

namespace {

Reply debug_frontend_log(Invocation& call) {
  // The name must match the argument declared in this command's row of the table; renaming one
  // means renaming the other.
  const std::string& msg = call.args.text("msg");
  auto logger = log::get("app_lib");
  if (logger->should_log(spdlog::level::info)) logger->info("[FRONTEND] {}", msg);
  // This stands outside the level test, so a logger threshold above info silences the logger's
  // line but not this entry. The text goes in without the [FRONTEND] mark, since the source is a
  // separate argument here.
  push_log(call.app, "info", "frontend", msg);
  return reply_null();
}

// A reply is JSON text that goes into the answer line as it is, so this is the boolean false and
// not a string. The two commands that use it answer at once without looking at their invocation.
Reply reply_false(Invocation&) { return std::string("false"); }

// The phone link's pairing as the account commands use it.
std::optional<account::PairingReset> account_pairing(AppHandle& app) {
  // The table is built without an application handle, so the account bodies are given this
  // function and not its result. The store is therefore looked up when a body calls it with its
  // own handle, not while the table is being built.
  auto store = app.try_state<ble::PairingStore>();
  // An application without a pairing store gives an empty optional and not an error, so a body
  // that calls this must accept that there is no reset to run.
  if (!store) return std::nullopt;
  return ble::account_pairing_reset(std::move(store));
}

// The order inside a row is name, execution mode, arguments, bodies. For example, approval_resolve
// is async, takes the texts id and decision, leaves the first body slot empty and puts a coroutine
// in the second. Rows marked Sync use the first slot throughout, and second-slot bodies appear
// only in Async rows; a new row should keep to that pairing. Structured arguments also name the
// function that reads their value, as rects does with read_hit_rects.
std::vector<CommandSpec> build_table() {
  using K = ArgKind;
  // A sync command is answered before the call returns, and in the desktop program it runs on the
  // window system's thread, so a body that waits for long would hold up the windows.
  const auto S = Exec::Sync;
  // An async command is answered later from the runtime. The mode does not require a coroutine:
  // log_read_history and open_panel are async rows with plain functions in the first slot.
  const auto A = Exec::Async;
  // Factory calls inside the rows run once, while this list is built: ble_scan and
  // ble_connect_device each get a set of routines from their own call to ble_connect_routines. The
  // braced list is then copied element by element into the vector, so whatever a row captures must
  // be copyable.
  return {
      // The bridge's own commands.
      {"debug_frontend_log", S, {{"msg", K::Text}}, {debug_frontend_log, {}}},
      {"current_runtime_status", A, {}, {{}, coroutine_body(current_runtime_status)}},
      {"request_single_window_focus_permission", S, {}, {reply_false, {}}},
      {"open_accessibility_settings", S, {}, {reply_false, {}}},
      // Activity log, update check, launch at login, statistics.
      {"log_read_history", A, {{"offset", K::U64}, {"count", K::U64}}, {log_read_history, {}}},
      {"check_app_update", A, {}, {{}, check_app_update_body(account::api_base_url)}},
      {"open_update_website", A, {{"url", K::OptText}}, {open_update_website_command, {}}},
      {"autostart_enabled", S, {}, {autostart_enabled_command, {}}},
      {"autostart_set", S, {{"enabled", K::Bool}}, {autostart_set_command, {}}},
      {"get_tool_stats", A, {{"days", K::U32}}, {get_tool_stats, {}}},
      {"get_daily_stats", A, {{"days", K::U32}}, {get_daily_stats, {}}},
      // Window settings, pet window, panel.
      {"save_theme", S, {{"mode", K::Text}}, {desktop::save_theme, {}}},
      {"save_pet_position", S, {{"x", K::Number}, {"y", K::Number}}, {desktop::save_pet_position, {}}},
      {"get_pet_position", S, {}, {desktop::get_pet_position, {}}},
      {"save_pet_settings",
       S,
       {{"bubbleLevel", K::Text}, {"showSourceBadge", K::Bool}, {"singleWindowFocus", K::OptBool},
        {"desktopPetHidden", K::OptBool}},
       {desktop::save_pet_settings, {}}},
      {"get_pet_settings", S, {}, {desktop::get_pet_settings, {}}},
      {"save_panel_geometry",
       S,
       {{"width", K::Number}, {"height", K::Number}, {"x", K::Number}, {"y", K::Number}},
       {desktop::save_panel_geometry, {}}},
      {"pet_expand_for_menu",
       S,
       {{"extraWidth", K::U32}, {"extraHeight", K::U32}},
       {desktop::pet_expand_for_menu, {}}},
      {"pet_restore_size", S, {}, {desktop::pet_restore_size, {}}},
      {"set_pet_hit_rects",
       S,
       {{"rects", K::Structured, desktop::read_hit_rects}, {"drawn", K::OptStructured, desktop::read_drawn_areas}},
       {desktop::set_pet_hit_rects_command, {}}},
      {"get_global_mouse_position", S, {}, {desktop::get_global_mouse_position, {}}},
      {"pet_relinquish_focus", S, {}, {desktop::pet_relinquish_focus, {}}},
      {"open_panel", A, {}, {desktop::open_panel, {}}},
      // Agent tools.
      {"get_tool_configs", A, {}, {get_tool_configs_command, {}}},
      {"save_tool_config",
       A,
       {{"tool", K::Text}, {"config", K::Structured, tools::read_tool_advanced_config_value}},
       {save_tool_config_command, {}}},
      {"install_hook", S, {{"tool", K::Text}}, {install_hook, {}}},
      {"uninstall_hook", S, {{"tool", K::Text}}, {uninstall_hook, {}}},
      {"detect_tools", S, {}, {detect_tools, {}}},
      {"ensure_opencode_passthrough_rule", A, {{"tool", K::Text}}, {ensure_opencode_passthrough_rule, {}}},
      {"ensure_kilo_passthrough_rule", A, {{"tool", K::Text}}, {ensure_kilo_passthrough_rule, {}}},
      // Diagnostics.
      {"copy_diagnostic_bundle", A, {}, {{}, coroutine_body(copy_diagnostic_bundle)}},
      {"open_log_directory", A, {}, {open_log_directory, {}}},
      {"relay_status", A, {}, {relay_status, {}}},
      // Approvals.
      {"approval_resolve",
       A,
       {{"id", K::Text}, {"decision", K::Text}},
       {{}, coroutine_body(permission::approval_resolve_body)}},
      {"approval_approve_all", A, {}, {{}, coroutine_body(permission::approval_approve_all_body)}},
      {"approval_deny_all", A, {}, {{}, coroutine_body(permission::approval_deny_all_body)}},
      {"approval_snapshot", A, {}, {{}, coroutine_body(permission::approval_snapshot_body)}},
      // Account and sign-in.
      {"account_login_request",
       A,
       {{"target", K::Text}, {"retryCount", K::OptU32}},
       {{}, coroutine_body(account::account_login_request_body)}},
      {"account_login_verify",
       A,
       {{"target", K::Text}, {"code", K::Text}},
       {{}, coroutine_body(account::account_login_verify_body(account_pairing))}},
      {"account_bind_start", A, {}, {{}, coroutine_body(account::account_bind_start_body)}},
      {"account_bind_poll", A, {}, {{}, coroutine_body(account::account_bind_poll_body(account_pairing))}},
      {"account_unbind", A, {}, {{}, coroutine_body(account::account_unbind_body(account_pairing))}},
      {"account_status", A, {}, {{}, coroutine_body(account::account_status_body)}},
      {"account_set_profile", A, {{"nickname", K::Text}}, {{}, coroutine_body(account::account_set_profile_body)}},
      {"account_upload_avatar",
       A,
       {{"bytes", K::Structured, account::read_avatar_bytes}, {"contentType", K::Text}},
       {{}, coroutine_body(account::account_upload_avatar_body)}},
      {"avatar_cached_path", A, {{"url", K::Text}}, {{}, coroutine_body(account::avatar_cached_path_body)}},
      {"auth_phone_send_code", A, {{"phone", K::Text}}, {{}, coroutine_body(account::auth_phone_send_code_body)}},
      {"auth_phone_verify", A, {{"challengeId", K::Text}, {"code", K::Text}}, {{}, coroutine_body(account::auth_phone_verify_body)}},
      {"auth_email_send_link", A, {{"email", K::Text}}, {{}, coroutine_body(account::auth_email_send_link_body)}},
      {"auth_email_verify", A, {{"challengeId", K::Text}, {"token", K::Text}}, {{}, coroutine_body(account::auth_email_verify_body)}},
      {"auth_apple", A, {{"identityToken", K::Text}}, {{}, coroutine_body(account::auth_apple_body)}},
      {"auth_user", A, {}, {{}, coroutine_body(account::auth_user_body)}},
      {"auth_state", A, {}, {{}, coroutine_body(account::auth_state_body)}},
      {"auth_logout", A, {}, {{}, coroutine_body(account::auth_logout_body)}},
      // Phone link.
      {"ble_scan", A, {{"duration", K::U64}}, {{}, coroutine_body(ble::ble_scan_body(ble_connect_routines()))}},
      {"ble_connect", A, {}, {{}, coroutine_body(ble::ble_connect_body)}},
      {"ble_connect_device",
       A,
       {{"deviceId", K::Text}},
       {{}, coroutine_body(ble::ble_connect_device_body(ble_connect_routines()))}},
      {"ble_disconnect", A, {}, {{}, coroutine_body(ble::ble_disconnect_body)}},
      {"ble_status", A, {}, {{}, coroutine_body(ble::ble_status_body)}},
      {"ble_saved_devices", A, {}, {{}, coroutine_body(ble::ble_saved_devices_body)}},
      {"ble_forget_device", A, {{"address", K::Text}}, {{}, coroutine_body(ble::ble_forget_device_body)}},
      {"ble_set_auto_connect",
       A,
       {{"address", K::Text}, {"enabled", K::Bool}},
       {{}, coroutine_body(ble::ble_set_auto_connect_body)}},
      {"pair_status", A, {}, {{}, coroutine_body(ble::pair_status_body)}},
      {"pair_submit_code", A, {{"code", K::Text}}, {{}, coroutine_body(ble::pair_submit_code_body)}},
      {"pair_cancel", A, {}, {{}, coroutine_body(ble::pair_cancel_body)}},
      // Pet library.
      {"zededu_list", A, {}, {{}, coroutine_body(zededu_list_command)}},
      {"zededu_get", A, {{"id", K::Text}}, {{}, coroutine_body(zededu_get_command)}},
      {"zededu_get_active", A, {}, {{}, coroutine_body(zededu_get_active_command)}},
      {"zededu_set_active", A, {{"id", K::Text}}, {{}, coroutine_body(zededu_set_active_command)}},
      {"zededu_uninstall", A, {{"id", K::Text}}, {{}, coroutine_body(zededu_uninstall_command)}},
      {"zededu_spritesheet_url", A, {{"id", K::Text}}, {{}, coroutine_body(zededu_spritesheet_url_command)}},
      {"zededu_install", A, {{"url", K::Text}}, {{}, coroutine_body(zededu_install_command)}},
      // Terminal bridge.
      {"launch_tool_for_project", A, {{"tool", K::Text}}, {{}, coroutine_body(tmux::launch_tool_for_project_command)}},
      {"focus_terminal", A, {{"source", K::OptText}, {"sessionId", K::OptText}},
       {{}, coroutine_body(tmux::focus_terminal_command)}},
      {"focus_terminal_by_pid", A, {{"pid", K::U32}}, {{}, coroutine_body(tmux::focus_terminal_by_pid_command)}},
      {"list_active_terminals", S, {}, {tmux::list_active_terminals_command, {}}},
      {"single_window_focus_status", S, {}, {tmux::single_window_focus_status_command, {}}},
      {"apply_tmux_config", S, {}, {tmux::apply_tmux_config_command, {}}},
      {"cli_install_status", S, {}, {tmux::cli_install_status_command, {}}},
      {"install_cli_to_path", S, {}, {tmux::install_cli_to_path_command, {}}},
      {"uninstall_cli_from_path", S, {}, {tmux::uninstall_cli_from_path_command, {}}},
  };
}

}  // namespace

// Callers may keep the reference or pointers to rows, because the vector is const and does not
// move or grow after it is built.
const std::vector<CommandSpec>& command_table() {
  // The language makes this initialisation happen once even when several threads arrive together;
  // the later ones wait for the first. Building on first call also avoids relying on the order in
  // which globals of different source files are set up. If building throws, the next call tries
  // again.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace nimbet::program
