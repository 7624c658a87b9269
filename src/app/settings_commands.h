// Settings and log commands of the command bridge.
#pragma once
#include "app/lib.h"

namespace nimbet::app {

// log_read_history (offset, count: unsigned 64-bit): the activity log's history page as a
// JSON array of LogEntry, newest first.
Reply log_read_history(Invocation& call);

}  // namespace nimbet::app
