/*
 * Collects the state of the program's registered objects into JSON replies for the web UI. The
 * diagnostic bundle is first built as a JSON value and only then turned into text by its command.
 * Objects are looked up in the app's registry at each call: the log folder and relay commands
 * answer an error when theirs is missing, while the bundle goes on with a default or null part.
 */
#include "program/runtime_status_commands.h"

#include "account/account.h"
#include "app/activity_log.h"
#include "app/blocking_worker.h"
#include "core/json_write.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "platform/file_opener.h"
#include "relay/network_transport.h"
#include "phone/runtime_status.h"
#include "tmux/cli_install.h"
#include "tmux/wsl_integration.h"

namespace nimbet::program {

using namespace app;

namespace {

// An absent value becomes JSON null, so its key still appears in the bundle.
nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<nlohmann::json>> diagnostic_bundle(const app::AppHandle& app) {
  // Built first because it is the one part whose failure ends the bundle; the slower CLI check is
  // then not started.
  auto runtime = co_await phone::build_runtime_status(app);
  if (!runtime) co_return fail(runtime.error());

  // The status runs programs and waits on them: on a blocking worker, not on the runtime.
  tmux::CliInstallStatus cli;
  auto wsl = app.try_state<tmux::WslIntegration>();
  auto worker = app.try_state<app::BlockingWorker>();
  // The job writes into this coroutine's frame by reference, which holds because the frame stays
  // suspended until the job's result arrives. That result is ignored: without a worker, or if the
  // job did not assign it, `cli` keeps its default values and the bundle is still made.
  if (wsl && worker) (void)co_await worker->run([&cli, &wsl] { cli = wsl->cli_install_status(); });

  nlohmann::json recent = nlohmann::json::array();
  nlohmann::json log_path;
  if (auto store = app.try_state<app::LogStore>()) {
    // Offset 0 and count 80: at most the newest 80 entries.
    for (const auto& e : app::read_log_history(*store, 0, 80)) {
      recent.push_back(nlohmann::json{
          {"level", e.level}, {"message", e.message}, {"source", e.source}, {"timestamp", e.timestamp}});
    }
    // A file path may hold bytes that are not UTF-8, which a JSON string must not.
    log_path = utf8::lossy(store->path().string());
  }

  // Stays null, not an object of nulls, when no account manager is registered.
  nlohmann::json account;
  if (auto manager = app.try_state<account::AccountManager>()) {
    // Each value read on its own; the summary is not one snapshot of the account state.
    account["bound"] = account::is_account_bound(*manager);
    account["has_ios"] = account::account_has_ios(*manager);
    account["account_id"] = text_or_null(account::account_user_id(*manager));
    account["device_uuid"] = text_or_null(account::account_device_uuid(*manager));
  }

  nlohmann::json bundle = nlohmann::json::object();
  bundle["account"] = std::move(account);
  bundle["cli"] = tmux::cli_install_status_json(cli);
  bundle["generated_at"] = rfc3339::utc(app.clock().wall_ns());
  bundle["log_path"] = std::move(log_path);
  bundle["recent_logs"] = std::move(recent);
  bundle["runtime"] = phone::runtime_status_value(*runtime);
  co_return bundle;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<app::Reply> copy_diagnostic_bundle(app::Invocation& call) {
  auto bundle = co_await diagnostic_bundle(call.app);
  if (!bundle) co_return fail(bundle.error());
  // The pretty text is wrapped as a JSON string, so the UI gets text it can copy, not an object.
  co_return app::reply_json(nlohmann::json(json::pretty(*bundle)));
}

app::Reply open_log_directory(app::Invocation& call) {
  auto store = call.app.try_state<app::LogStore>();
  if (!store) return fail(app::state_not_managed("store", call.cmd));
  std::filesystem::path folder = store->path().parent_path();
  // A bare file name such as "app.log" has an empty parent; the path itself then keeps the opener
  // from being given an empty argument.
  if (folder.empty()) folder = store->path();
  std::shared_ptr<platform::FileOpener> opener = call.app.try_state<platform::FileOpener>();
  if (!opener) opener = std::make_shared<platform::SpawnFileOpener>();
  // Only a failure to start the opener counts; the file manager may stay open for hours.
  if (auto st = opener->open(folder.string()); !st) return fail("open log directory: " + st.error());
  return app::reply_null();
}

app::Reply relay_status(app::Invocation& call) {
  auto transport = call.app.try_state<relay::NetworkTransport>();
  if (!transport) return fail(app::state_not_managed("app", call.cmd));
  return app::reply_json(relay::relay_status_json(relay::relay_status_snapshot(*transport)));
}

boost::asio::awaitable<app::Reply> current_runtime_status(app::Invocation& call) {
  auto status = co_await phone::build_runtime_status(call.app);
  if (!status) co_return fail(status.error());
  co_return phone::runtime_status_json(*status);
}

}  // namespace nimbet::program
