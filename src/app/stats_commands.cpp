#include "app/stats_commands.h"

#include "app/stats_db.h"

namespace nimbet::app {

namespace {

template <class Query>
Reply run(Invocation& call, Query query) {
  auto db = call.app.try_state<StatsDb>();
  if (!db) return fail(state_not_managed("db", call.cmd));
  // The query is local and short; one at a time on the one connection.
  std::unique_lock lk(db->mutex());
  auto rows = query(db->connection(), call.args.u32("days"));
  lk.unlock();
  if (!rows) return fail(rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(to_json(r));
  return reply_json(out);
}

}  // namespace

Reply get_tool_stats(Invocation& call) { return run(call, query_tool_stats); }
Reply get_daily_stats(Invocation& call) { return run(call, query_daily_stats); }

}  // namespace nimbet::app
