/*
 * Builds the program's shared objects in a fixed order, wires each into the ones that need it, and
 * starts the HTTP server and the background tasks over them. setup_app takes nearly every object
 * from a SetupCollaborators, whose defaults make the real thing, and passes shared_ptr copies to
 * later constructors and task closures, so an object lives as long as its last user. The order
 * carries meaning: the channels, pairing store, account and history exist before the BLE manager
 * that takes them, and the approval queue has its tool timeouts before the server can use it. That
 * queue is shared state: a setter writes timeout actions into it, and a timer loop sweeps it, both
 * under its lock. An early error return undoes none of the steps already taken.
 */
#include "program/app_setup.h"

#include <boost/asio/io_context.hpp>

#include "account/account_api.h"
#include "account/account_profile.h"
#include "account/auth/auth.h"
#include "app/activity_log.h"
#include "app/blocking_worker.h"
#include "program/app_tasks.h"
#include "program/ble_routines.h"
#include "app/stats_db.h"
#include "ble/ble_devices.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "ble/ble_targets.h"
#include "ble/pairing.h"
#include "core/files.h"
#include "core/log.h"
#include "desktop/panel_commands.h"
#include "program/http_routes.h"
#include "pets/zededu_active.h"
#include "pets/zededu_manager.h"
#include "program/pet_commands.h"
#include "phone/ble_message.h"
#include "phone/ble_replay.h"
#include "phone/ios_command_dispatcher.h"
#include "tmux/tmux_phone_control.h"
#include "permission/approval_commands_ui.h"
#include "platform/host_facts.h"
#include "platform/ble_central.h"
#include "platform/credential_store.h"
#include "platform/known_folders.h"
#include "platform/executable_path.h"
#include "platform/process_runner.h"
#include "platform/process_table.h"
#include "platform/wsl_facts.h"
#include "platform/window_system.h"
#include "relay/network_transport.h"
#include "tmux/wsl_integration.h"
#include "program/relay_task.h"
#include "relay/cluster.h"
#include "relay/relay_channels.h"
#include "phone/runtime_status.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "tmux/session_probe.h"
#include "tmux/terminal_focus.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_persist.h"

namespace nimbet::program {

using namespace app;

// The callback owns a share of the queue, so the configuration store may keep it for as long as it
// likes. It takes the queue's lock on each call, so a caller comes without that lock; where the
// configuration lock is also needed, it is taken first.
tools::SetToolTimeoutAction queue_timeout_action_setter(std::shared_ptr<permission::SharedApprovalQueue> queue) {
  return [queue = std::move(queue)](std::string tool_id, tools::TimeoutAction action) {
    queue->with_lock([&](permission::ApprovalQueue& q) { q.set_tool_timeout_action(std::move(tool_id), action); });
  };
}

// Emitting after with_lock has returned lets a listener of the event take the queue's lock itself.
// A pass that settles nothing neither logs nor emits, so an idle queue causes no traffic every two
// seconds.
std::vector<std::string> approval_timeout_pass(permission::SharedApprovalQueue& queue, EventSink& events) {
  auto ids = queue.with_lock([](permission::ApprovalQueue& q) { return q.timeout_sweep(); });
  if (ids.empty()) return ids;
  log::get(kAppSetupLogTarget)->info("[NT_TRACE][approval:timeout_loop] ids={}", permission::trace_id_list(ids));
  events.emit("approval:update", nlohmann::json(nullptr));
  return ids;
}

// The loop is a chain of one-shot timers: each callback runs a pass and then calls this function
// again, which only arms the next timer and returns, so the stack does not grow. With a pass that
// takes 0.5 s, the sweeps start at 2 s and 4.5 s, and two passes of one loop never overlap.
void approval_timeout_loop(std::shared_ptr<permission::SharedApprovalQueue> queue, AppHandle& app, Timer& timer) {
  // The closure is mutable so that it can move its share of the queue on to the next round.
  timer.after(kApprovalSweepPeriod, [queue = std::move(queue), &app, &timer]() mutable {
    // The pass must come before the next line, which moves the queue pointer away.
    approval_timeout_pass(*queue, app.events());
    approval_timeout_loop(std::move(queue), app, timer);
  });
}

// ---- default collaborators --------------------------------------------------------------

SetupCollaborators::SetupCollaborators(Timer& timer) : timer_(timer) {}
SetupCollaborators::~SetupCollaborators() = default;

// One function-local object serves the whole process, so the reference stays valid after the
// collaborators are gone. setup_app gives its address to the WSL integration through a pointer
// that does not own it, so an override must also return an object that outlives the registered
// objects.
const platform::KnownFolders& SetupCollaborators::folders() {
  static const platform::LinuxKnownFolders linux_folders;
  return linux_folders;
}

// Call this before setup_app. Objects that already took the earlier window system keep it, because
// only the pointer held here is replaced.
void SetupCollaborators::use_window_system(std::shared_ptr<platform::WindowSystem> windows) {
  windows_ = std::move(windows);
}

// The fallback is made on the first request and kept, so the session probe and the terminal focus
// commands get the same object whether or not one was handed in.
std::shared_ptr<platform::WindowSystem> SetupCollaborators::window_system() {
  if (!windows_) windows_ = platform::no_display_window_system("no X display (nimbet runs headless)");
  return windows_;
}

Status SetupCollaborators::register_logger(const std::filesystem::path& log_dir, bool headless) {
  return log::init({.headless = headless, .console = true, .debug_log_dir = log_dir});
}

void SetupCollaborators::setup_pet_window(AppHandle&) {
  log::get(kAppSetupLogTarget)->warn("the pet window is not part of this build");
}

void SetupCollaborators::start_hit_test_thread(AppHandle&) {}

// With this default, a setup that is not headless runs all its earlier steps and then returns
// "Failed to setup system tray: the tray is not part of this build". Under --headless it is not
// called.
Status SetupCollaborators::build_tray(AppHandle&) { return fail("the tray is not part of this build"); }

Status SetupCollaborators::refresh_installed_payloads(const tools::InstallTarget& target) {
  return tools::refresh_installed_payloads(target);
}

std::shared_ptr<LogStore> SetupCollaborators::open_log_store(const std::filesystem::path& data_dir) {
  return app::open_log_store(data_dir);
}

std::shared_ptr<ble::PairingStore> SetupCollaborators::load_pairing_store(const std::filesystem::path& data_dir) {
  return ble::load_pairing_store(data_dir);
}

// Each call makes another store. Sharing comes from setup_app, which calls this once and hands the
// result to both the account manager and the sign-in state.
std::shared_ptr<platform::CredentialStore> SetupCollaborators::credential_store() {
  return platform::new_secret_service_store();
}

std::shared_ptr<account::AccountManager> SetupCollaborators::new_account_manager(
    const std::filesystem::path& data_dir, const Clock& clock, std::shared_ptr<platform::CredentialStore> store) {
  return account::new_account_manager(data_dir, clock, std::move(store));
}

void SetupCollaborators::channels_created(std::size_t, std::size_t) {}

std::shared_ptr<state::SessionHistory> SetupCollaborators::new_session_history(const std::filesystem::path& folder,
                                                                               std::size_t limit, const Clock& clock) {
  return std::make_shared<state::SessionHistory>(folder, limit, clock);
}

std::shared_ptr<platform::BleCentral> SetupCollaborators::new_ble_central() { return platform::make_bluez_central(); }

// The central comes from the virtual new_ble_central(), so an override can replace the Bluetooth
// side alone and keep the real manager.
std::shared_ptr<ble::BleManager> SetupCollaborators::new_ble_manager(
    std::shared_ptr<phone::PhoneCommandChannel> phone_commands,
    std::shared_ptr<phone::ConnectedDeviceChannel> connected_devices,
    std::shared_ptr<ble::PairingStore> pairing, std::shared_ptr<account::AccountManager> account,
    std::shared_ptr<state::SessionHistory> history, const Clock& clock) {
  return std::make_shared<ble::BleManager>(std::move(phone_commands), std::move(connected_devices), std::move(pairing),
                                           std::move(account), std::move(history),
                                           ble::LinkEnvironment{clock, timer(), new_ble_central()});
}

// In setup order this is the first request for the window system, so the no-display fallback is
// made here when none was handed in.
std::shared_ptr<state::StateEngine> SetupCollaborators::new_state_engine(const Clock& clock) {
  return std::make_shared<state::StateEngine>(clock, tmux::make_linux_session_probe(clock, window_system()));
}

std::shared_ptr<permission::SharedApprovalQueue> SetupCollaborators::new_approval_queue(const Clock& clock) {
  return std::make_shared<permission::SharedApprovalQueue>(clock, permission::ApprovalSettings::defaults());
}

std::shared_ptr<tools::ToolConfigStore> SetupCollaborators::load_tool_configs(const std::filesystem::path& data_dir) {
  return tools::ToolConfigStore::load_at_start(tools::tool_configs_path(data_dir));
}

void SetupCollaborators::copy_tool_timeouts(tools::ToolConfigStore& configs,
                                            std::shared_ptr<permission::SharedApprovalQueue> queue) {
  configs.copy_timeout_actions(queue_timeout_action_setter(std::move(queue)));
}

std::shared_ptr<tmux::TmuxBridge> SetupCollaborators::new_tmux_bridge(const std::filesystem::path& sessions_dir) {
  return tmux::new_tmux_bridge(sessions_dir);
}

std::shared_ptr<relay::ClusterClient> SetupCollaborators::new_cluster_client(std::string base_url) {
  return relay::new_cluster_client(std::move(base_url));
}

// The default transport is built without the cluster client. setup_app passes that client to the
// relay task as well, through relay_task_deps.
std::shared_ptr<relay::NetworkTransport> SetupCollaborators::new_network_transport(
    std::shared_ptr<relay::ClusterClient>) {
  return std::make_shared<relay::NetworkTransport>();
}

void SetupCollaborators::relay_channel_created(std::size_t) {}

// Runs the server's background work on the runtime's executor, so the runtime must already be set
// on the handle; setup_app checks that first. Keeping the result in server_ ties the server's life
// to these collaborators.
void SetupCollaborators::start_http_server(AppHandle& app, std::shared_ptr<state::StateEngine> engine,
                                           std::shared_ptr<permission::SharedApprovalQueue> queue,
                                           std::shared_ptr<ble::BleManager> ble,
                                           std::shared_ptr<tmux::TmuxBridge> tmux,
                                           std::shared_ptr<tools::ToolConfigStore> configs) {
  server_ = std::make_shared<RunningServer>(program::start_http_server({.app = app,
                                                                       .engine = std::move(engine),
                                                                       .approvals = std::move(queue),
                                                                       .ble = std::move(ble),
                                                                       .tmux = std::move(tmux),
                                                                       .tool_configs = std::move(configs),
                                                                       .background = app.runtime()->get_executor(),
                                                                       .timer = timer_}));
}

std::shared_ptr<account::AuthState> SetupCollaborators::new_auth_state(std::string base_url,
                                                                       std::shared_ptr<platform::CredentialStore> store,
                                                                       const Clock& clock) {
  return std::make_shared<account::AuthState>(std::move(base_url), std::move(store), clock);
}

std::string SetupCollaborators::api_base_url() { return account::api_base_url(); }

Result<std::shared_ptr<StatsDb>> SetupCollaborators::open_stats_db(const std::filesystem::path& data_dir) {
  return app::open_stats_db(data_dir);
}

#ifndef NIMBET_INSTALLED_DATA_DIR
// Taken relative to the folder of the executable, and a build may define its own value. An
// absolute path works too, because joining a path with an absolute one yields the absolute one.
#define NIMBET_INSTALLED_DATA_DIR "../share/nimbet"
#endif

// <prefix>/share/nimbet when this program runs installed as <prefix>/bin/nimbet.
static std::optional<std::filesystem::path> installed_resource_dir() {
  const auto exe = platform::LinuxHostFacts().executable_path();
  if (!exe) return std::nullopt;
  // For /usr/bin/nimbet the parent is /usr/bin, the joined path /usr/bin/../share/nimbet, and the
  // result /usr/share/nimbet. The normalising works on the text alone and does not follow symbolic
  // links.
  const auto dir = (exe->parent_path() / NIMBET_INSTALLED_DATA_DIR).lexically_normal();
  std::error_code ec;
  // The presence of pet_packages is what marks a program as installed. The error_code overload
  // turns a missing or unreadable folder into false instead of an exception, and the caller then
  // falls back to the build layout.
  if (!std::filesystem::is_directory(dir / "pet_packages", ec)) return std::nullopt;
  return dir;
}

std::shared_ptr<pets::ZededuManager> SetupCollaborators::new_zededu_manager(const std::filesystem::path& data_dir) {
  pets::ManagerOptions options;
  // An installed program has its own packages and never reads the tree it was built from.
  if (!installed_resource_dir()) options.fallback_resource_dir = pets::built_in_fallback_resource_dir();
  return pets::new_zededu_manager(data_dir, std::move(options));
}

// The installed folder wins over the build layout. Only the installed one has been checked on
// disk; the path made for the build layout is returned whether or not it exists.
std::optional<std::filesystem::path> SetupCollaborators::resource_dir() {
  if (auto installed = installed_resource_dir()) return installed;
  // build/bin/nimbet: the build copies the packages to build/resources.
  const auto exe = platform::LinuxHostFacts().executable_path();
  if (!exe) return std::nullopt;
  // The first parent_path takes build/bin/nimbet to build/bin and the second to build, which gives
  // build/resources.
  return exe->parent_path().parent_path() / "resources";
}

void SetupCollaborators::set_pet_resource_dir(pets::ZededuManager& pets, const std::filesystem::path& dir) {
  pets.set_pet_resource_dir(dir);
}

// Turns the empty id, which stands for no recorded pet, into nullopt, the value on which setup_app
// picks a first pet.
std::optional<std::string> SetupCollaborators::load_active_pet_id(pets::ZededuManager& pets) {
  auto id = pets::load_active_pet_id(pets.pets_dir(), std::nullopt);
  if (id.empty()) return std::nullopt;
  return id;
}

// The order of the list matters: setup_app records its first entry when no pet is active yet.
std::vector<std::string> SetupCollaborators::pet_ids(pets::ZededuManager& pets) {
  std::vector<std::string> out;
  for (const auto& p : pets::visible_pets(pets, std::nullopt)) out.push_back(p.meta.id);
  return out;
}

Status SetupCollaborators::save_active_pet(pets::ZededuManager& pets, const std::string& pet_id) {
  return pets::save_active_pet(pets.pets_dir(), std::nullopt, pet_id);
}

std::shared_ptr<ble::SharedDeviceStore> SetupCollaborators::open_device_store(const std::filesystem::path& data_dir) {
  return std::make_shared<ble::SharedDeviceStore>(ble::open_device_store(data_dir));
}

void SetupCollaborators::registered(std::string_view) {}

// Runs `start` at once on the calling thread; what makes the work asynchronous is the spawn_task
// or timer call inside it. An override may record the name and not run `start`, so no later step
// may rely on a task having begun.
void SetupCollaborators::start_task(std::string_view, std::function<void()> start) { start(); }

// ---- setup_app ----------------------------------------------------------------------------

namespace {

// The object is filed under its static type T, so pass a pointer to the type that lookups ask for.
// The hook is told afterwards, when the object can already be found in the handle. Callers pass a
// copy of their pointer and go on using their own.
template <class T>
void register_object(AppHandle& app, SetupCollaborators& c, std::string_view name, std::shared_ptr<T> object) {
  app.manage(std::move(object));
  c.registered(name);
}

// The two watch tasks: a follower woken by the watch, emitting runtime:status after each
// change. The follower lives as long as the watch holds its subscription.
template <class Notifier>
void start_watch(boost::asio::io_context& io, AppHandle& app, Notifier& notifier, std::string name) {
  // The follower carries no value of the change: each run builds the status from what the handle
  // holds at that time. This is why the notifier's number is ignored below.
  auto follower = std::make_shared<ChangeFollower>(io, name, [&app]() -> Awaitable<void> {
    // Before StateEngine is registered the status cannot be built: skip that change.
    if (!app.try_state<state::StateEngine>()) co_return;
    co_await phone::emit_runtime_status(app);
  });
  // The watch's callback holds the follower, and the follower its subscription: both live
  // as long as the watch.
  auto subscription = std::make_shared<ChangeNotifier::Subscription>(
      notifier.subscribe([follower](uint64_t) { follower->changed(); }));
  // This can only come after subscribing, because the subscription's callback needs the follower
  // first. Without it the subscription would end with this function and no change would be
  // followed.
  follower->hold(std::move(subscription));
}

// A write_atomic whose process was killed between create and rename leaves its temporary file
// for good; at start, those of writers that no longer run go (another live process's stay).
void remove_abandoned_temp_files(const std::filesystem::path& folder, int depth) {
  // Only the process number is compared. If an unrelated process now has the number of a dead
  // writer, the file counts as in use and stays at least until a later start.
  const platform::LinuxProcessTable processes;
  for (const auto& path :
       files::remove_abandoned_temp_files(folder, depth, [&](uint32_t pid) { return processes.exists(pid); })) {
    log::get(kAppSetupLogTarget)->info("Removed an abandoned temporary file: {}", path.string());
  }
}

}  // namespace

// Tasks keep references to `app` and to the collaborators' Timer, so both must outlive everything
// running on the runtime. The collaborators must stay as well, since they own the server.
Status setup_app(AppHandle& app, const SetupOptions& options, SetupCollaborators& c) {
  // Checked before anything else is touched, because the channels and tasks below all dereference
  // it.
  auto* io = app.runtime();
  if (!io) return fail("setup: the application runtime is not set");
  auto logger = log::get(kAppSetupLogTarget);
  const auto& folders = c.folders();

  // Both folders may hold conversation text or account data: the user's alone, from before the
  // first file goes in (also what an earlier version left readable by others) until after the
  // last folder and file the setup makes there.
  const auto make_private = [&] {
    // A failure is only a warning: the other folder still gets its turn and the setup goes on.
    for (const auto& root : {app.home_dir(), app.data_dir()}) {
      if (auto st = files::make_private_tree(root); !st) logger->warn("private folder: {}", st.error());
    }
  };
  make_private();

  // 1. Application-handle slot, then the diagnostic logger.
  fill_app_handle_slot(&app);
  // The first step that can end the setup, before any store is opened or task started.
  if (auto st = c.register_logger(app.data_dir() / "logs", options.headless); !st) return st;

  // 2, 3. Pet window and its hit-test thread.
  if (!options.headless) {
    c.setup_pet_window(app);
    c.start_hit_test_thread(app);
  }

  // 4. Hook payloads.
  const auto profile = folders.profile();
  // With no profile folder the target falls back to /tmp. A failed refresh does not stop the
  // start; the payloads already installed are left to serve.
  if (auto st = c.refresh_installed_payloads({profile ? *profile : std::filesystem::path("/tmp"), false}); !st) {
    logger->warn("refresh_installed_payloads at startup failed: {}", st.error());
  }

  // 5. The application data folder (the handle carries it), cleared of what killed writes left.
  const auto& data_dir = app.data_dir();
  // Runs before the stores below open their files in this folder.
  remove_abandoned_temp_files(data_dir, 2);

  // 6. LogStore, also in the log-store slot.
  auto log_store = c.open_log_store(data_dir);
  // The slot and the handle share one store, so both routes lead to the same log.
  fill_log_store_slot(log_store);
  register_object(app, c, "LogStore", log_store);

  // 7, 8.
  auto pairing = c.load_pairing_store(data_dir);
  register_object(app, c, "PairingStore", pairing);
  auto credentials = c.credential_store();
  auto account = c.new_account_manager(data_dir, app.clock(), credentials);
  account->retry_store_with(c.timer());  // a keyring that comes up after the program still serves
  register_object(app, c, "AccountManager", account);

  // 9. Phone command channel and connected-device channel.
  auto phone_commands = std::make_shared<phone::PhoneCommandChannel>(*io, phone::kPhoneCommandCapacity);
  auto connected_devices = std::make_shared<phone::ConnectedDeviceChannel>(*io, phone::kConnectedDeviceCapacity);
  c.channels_created(phone::kPhoneCommandCapacity, phone::kConnectedDeviceCapacity);

  // 10. Session history; the profile folder is looked up again.
  const auto profile_again = folders.profile();
  // With the profile /home/user this is /home/user/.nimbet/sessions. Without a profile it is
  // .nimbet/sessions, relative to the working directory.
  const auto sessions_dir =
      (profile_again ? *profile_again / ".nimbet" : std::filesystem::path(".nimbet")) / "sessions";
  remove_abandoned_temp_files(sessions_dir, 0);
  auto history = c.new_session_history(sessions_dir, kSessionHistoryLimit, app.clock());

  // 11, 12.
  auto ble = c.new_ble_manager(phone_commands, connected_devices, pairing, account, history, app.clock());
  register_object(app, c, "BleManager", ble);
  // A freshly connected phone gets every live keyframe, then the recent history.
  ble->set_catch_up(phone::catch_up_phone);
  // The watch starts long before StateEngine is registered in step 24, and the check in
  // start_watch covers that gap.
  c.start_task("watch_ble_state", [io, &app, ble] { start_watch(*io, app, ble->state_changes(), "watch_ble_state"); });

  // 13, 14 (both registered in step 24).
  auto engine = c.new_state_engine(app.clock());
  auto queue = c.new_approval_queue(app.clock());
  // The blocking workers, and the terminal focus commands' process-wide state.
  auto blocking = std::make_shared<app::BlockingWorker>();
  // Managed directly rather than through register_object, so the collaborators' registered() hook
  // does not hear of it. The same holds for the next two objects and for the phone's pet library.
  app.manage(blocking);
  // The single-window setting is loaded again on each call, so the closure needs only its own copy
  // of the folder path. The worker is the one registered just above, shared rather than made anew.
  app.manage(std::make_shared<tmux::TerminalFocus>(tmux::TerminalFocus::Options{
      .windows = c.window_system(),
      .worker = blocking,
      .single_window_focus = [data_dir = app.data_dir()] { return desktop::load_pet_settings(data_dir).single_window_focus; }}));
  // The WSL facts' caches, shared by the install commands, the launcher and the diagnostic bundle.
  app.manage(std::make_shared<tmux::WslIntegration>(tmux::WslIntegration::Options{
      .clock = app.clock(),
      .facts = std::make_shared<platform::LinuxWslFacts>(),
      .folders = std::shared_ptr<const platform::KnownFolders>(&folders, [](const platform::KnownFolders*) {}),
      .runner = std::make_shared<platform::LinuxProcessRunner>(),
      .executable = std::make_shared<platform::LinuxExecutablePath>()}));

  // 15, 16, 17.
  auto configs = c.load_tool_configs(data_dir);
  // Must come before the server starts in step 23, so that the first approval request already
  // meets the configured timeout actions.
  c.copy_tool_timeouts(*configs, queue);
  register_object(app, c, "AllToolConfigs", configs);
  c.start_task("refresh_profile_at_start", [io, account] {
    spawn_task(*io, "refresh_profile_at_start", [account]() {
      return refresh_profile_at_start(
          [account]() -> Awaitable<bool> { co_return account::is_account_bound(*account); },
          [account]() -> Awaitable<Status> {
            co_await account::refresh_account_profile(*account);  // the pair is for callers that show it
            co_return Status{};
          });
    });
  });

  // 18.
  // The bindings file lives beside the session history, where the terminal bridge keeps it.
  auto tmux_bridge = c.new_tmux_bridge(sessions_dir);
  register_object(app, c, "TmuxBridge", tmux_bridge);

  // 19, 20, 21, 22.
  auto gateway = c.new_cluster_client(c.api_base_url());
  auto transport = c.new_network_transport(gateway);
  // Not registered in the handle: the relay task's dependencies are the only place it goes.
  auto relay_frames = std::make_shared<relay::RelayFrameChannel>(*io, relay::kRelayFrameCapacity);
  c.relay_channel_created(relay::kRelayFrameCapacity);
  register_object(app, c, "NetworkTransport", transport);
  c.start_task("watch_relay_state",
               [io, &app, transport] { start_watch(*io, app, transport->changes(), "watch_relay_state"); });
  c.start_task("relay_and_tmux_task", [io, &c, tmux_bridge, ble, transport, relay_frames, account, gateway] {
    // The Timer is wrapped in a shared_ptr that shares an empty owner: it points at the timer but
    // never deletes it, and copying it does not extend the timer's life.
    auto deps = relay_task_deps(tmux_bridge, ble, transport, gateway, relay_frames, account,
                                std::shared_ptr<Timer>(std::shared_ptr<Timer>(), &c.timer()));
    spawn_task(*io, "relay_and_tmux_task", [deps]() { return relay_and_tmux_task(deps); });
  });

  // 23. The server gets its objects directly.
  c.start_http_server(app, engine, queue, ble, tmux_bridge, configs);

  // 24, 25.
  register_object(app, c, "StateEngine", engine);
  register_object(app, c, "ApprovalQueue", queue);
  // Uses the same credential store object as the account manager of step 8.
  auto auth = c.new_auth_state(c.api_base_url(), credentials, app.clock());
  register_object(app, c, "AuthState", auth);
  c.start_task("restore_sign_in", [io, auth] {
    spawn_task(*io, "restore_sign_in", [auth]() { return account::restore_sign_in(auth); });
  });

  // 26.
  auto stats = c.open_stats_db(data_dir);
  // The server and the earlier tasks are already started when this returns, so the caller has to
  // end them.
  if (!stats) return fail("Failed to open stats database: " + stats.error());
  register_object(app, c, "StatsDb", *stats);

  // 27. Pets, and the first pet as the active one when none is recorded.
  auto pets = c.new_zededu_manager(data_dir);
  // Comes before the pet lookups below, so they run against a manager that already knows its
  // resource folder. With no folder found, the manager keeps the options it was built with.
  if (auto dir = c.resource_dir()) c.set_pet_resource_dir(*pets, *dir);
  if (!c.load_active_pet_id(*pets)) {
    const auto ids = c.pet_ids(*pets);
    // With the ids {a, b} and nothing recorded, a is saved. With no pets at all nothing is saved,
    // and the next start tries again.
    if (!ids.empty()) (void)c.save_active_pet(*pets, ids.front());  // the outcome is ignored
  }
  register_object(app, c, "ZededuManager", pets);
  app.manage(phone_pet_library(pets));

  // 28.
  auto devices = c.open_device_store(data_dir);
  std::vector<std::string> targets;
  {
    // The guard lives only to the end of this block, so the lock is free again before the store is
    // registered and shared with the recorder task.
    auto held = devices->lock.try_acquire();  // nothing else holds it yet
    // A snapshot of the addresses: devices saved later do not change what the start-up task gets.
    targets = ble::auto_connect_addresses(devices->store.devices);
  }
  register_object(app, c, "DeviceStore", devices);

  // 29.
  auto compute = [ble](std::vector<std::string> addresses) {
    // One function serves both the start-up task and the saved-device recorder, so both set the
    // targets in the same way.
    return ble::set_reconnect_targets(*ble, std::move(addresses));
  };
  c.start_task("reconnect_targets_at_start", [io, compute, targets] {
    spawn_task(*io, "reconnect_targets_at_start", [=]() { return reconnect_targets_at_start(compute, targets); });
  });
  c.start_task("saved_device_recorder", [io, &app, connected_devices, devices, compute] {
    spawn_task(*io, "saved_device_recorder",
               [=, &app]() { return saved_device_recorder(connected_devices, devices, app.clock(), compute); });
  });
  c.start_task("phone_command_task", [io, &app, &c, phone_commands, queue, engine, ble, tmux_bridge] {
    // Holds its own shares of the queue, the BLE link and the engine, so a phone's decision can be
    // applied whenever it arrives. Only `app` is held by reference.
    phone::ApprovalResponder approvals = [&app, queue, ble, engine](std::string id, std::string decision) {
      return permission::phone_approval_response(app, *queue, *ble, *engine, std::move(id), std::move(decision));
    };
    // Built once and shared by all messages. The dispatcher receives it by reference, and the
    // handler closure below holds the pointer that keeps it alive.
    auto ctx = std::make_shared<phone::DispatchContext>(phone::DispatchContext{
        app, queue, engine, ble, tmux_bridge, tmux::phone_terminal_control(tmux_bridge, c.timer()), approvals});
    spawn_task(*io, "phone_command_task", [=]() {
      return phone_command_task(phone_commands,
                                [ctx](wire::BleMessage m) { return phone::dispatch_phone_message(*ctx, std::move(m)); });
    });
  });
  c.start_task("start_ble_reconnect", [io, ble] {
    // Starts the loop as a task of its own and ends.
    spawn_task(*io, "auto_reconnect_loop", [ble]() { return ble::auto_reconnect_loop(ble, ble_connect_routines()); });
  });
  // Called directly instead of through spawn_task, because the loop is given the runtime and the
  // timer itself. The first callback tells it whether a phone link is available, the second
  // replays the keyframes.
  c.start_task("keyframe_sync_loop", [io, &app, &c, ble] {
    keyframe_sync_loop(
        *io, c.timer(), app.clock(), [ble]() { return phone::phone_link_available(*ble); },
        [ble]() -> Awaitable<void> {
          auto replayed = co_await phone::replay_keyframes(*ble, false);
          (void)replayed;  // the set is dropped unread
        });
  });
  // This only arms the first timer, so no approval is swept before two seconds have passed.
  c.start_task("approval_timeout_loop", [&app, &c, queue] { approval_timeout_loop(queue, app, c.timer()); });

  // 30. Tray.
  if (!options.headless) {
    // Unlike the pet window, a failed tray ends the setup with an error, even though everything
    // else is running by now.
    if (auto st = c.build_tray(app); !st) return fail("Failed to setup system tray: " + st.error());
  }
  // Covers what the steps above created, such as the logs, the session folder and the databases.
  // The early error returns leave without this second pass.
  make_private();
  return {};
}

}  // namespace nimbet::program
