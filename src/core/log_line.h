// Diagnostic lines (info and below) exist only while NT_DEBUG_LOG is present; without it the
// loggers pass warnings and errors only, to standard error, and a line below that costs its
// level check. NT_LOG goes further for lines on busy paths or with costly arguments (cut
// texts, joined lists): their arguments are not even built unless the line is written.
//   NT_LOG(logger, info, "text={}", costly());
#pragma once
#include "core/log.h"

namespace nimbet::log {

// Whether NT_DEBUG_LOG asks for diagnostic lines (any value, the empty one included).
bool debug_requested();

}  // namespace nimbet::log

#define NT_LOG(logger, lvl, ...)                                \
  do {                                                          \
    const auto& nt_log_target_ = (logger);                      \
    if (nt_log_target_->should_log(spdlog::level::lvl))         \
      nt_log_target_->log(spdlog::level::lvl, __VA_ARGS__);     \
  } while (false)
