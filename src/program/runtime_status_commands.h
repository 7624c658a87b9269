// The diagnostic commands of the web UI, next to the runtime status they report:
// copy_diagnostic_bundle, open_log_directory and relay_status, and the command
// current_runtime_status. Async bodies of the command bridge.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/lib.h"

namespace nimbet::program {

// The bundle's JSON value: "account", "cli", "generated_at", "log_path", "recent_logs",
// "runtime", every object sorted by key. Fails only when the runtime status cannot be built.
boost::asio::awaitable<Result<nlohmann::json>> diagnostic_bundle(const app::AppHandle& app);

// The bundle as pretty JSON text (two-space indent, no final newline), replied as a string.
boost::asio::awaitable<app::Reply> copy_diagnostic_bundle(app::Invocation& call);

// Starts the file opener (the registered platform::FileOpener, else xdg-open) with the folder
// of app.log, not waiting for it; null, or "open log directory: {}" when it cannot be started.
app::Reply open_log_directory(app::Invocation& call);

// The relay status of the registered NetworkTransport, keys in declaration order.
app::Reply relay_status(app::Invocation& call);

// The 19-key runtime status in declaration order.
boost::asio::awaitable<app::Reply> current_runtime_status(app::Invocation& call);

}  // namespace nimbet::program
