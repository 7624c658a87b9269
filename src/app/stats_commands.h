// get_tool_stats and get_daily_stats (days: unsigned 32-bit): JSON arrays of ToolStats and
// DailyStats read from the shared StatsDb.
#pragma once
#include "app/lib.h"

namespace nimbet::app {

Reply get_tool_stats(Invocation& call);
Reply get_daily_stats(Invocation& call);

}  // namespace nimbet::app
