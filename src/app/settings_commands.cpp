/*
 * Reads one page of the registered log store and returns it as a JSON array, or an error when no
 * store is registered.
 */
#include "app/settings_commands.h"

#include "app/activity_log.h"

namespace nimbet::app {

Reply log_read_history(Invocation& call) {
  auto store = call.app.try_state<LogStore>();
  if (!store) return fail(state_not_managed("store", call.cmd));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : read_log_history(*store, call.args.u64("offset"), call.args.u64("count"))) {
    out.push_back(log_entry_json(e));
  }
  return reply_json(out);
}

}  // namespace nimbet::app
