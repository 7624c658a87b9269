// The setup step of the desktop program: it builds the shared objects, registers thirteen
// of them by type, starts the HTTP server and the background tasks, and builds the tray.
// Also the one approval queue and its timeout loop.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "core/error.h"
#include "core/timer.h"
#include "permission/approval_queue.h"
#include "phone/ble_message.h"
#include "tools/hook_installer.h"
#include "tools/tool_config.h"

namespace nimbet::platform {
class CredentialStore;
class KnownFolders;
class WindowSystem;
}  // namespace nimbet::platform
namespace nimbet::program {
struct RunningServer;
}
namespace nimbet::account {
class AccountManager;
class AuthState;
}  // namespace nimbet::account
namespace nimbet::ble {
class BleManager;
class PairingStore;
struct SharedDeviceStore;
}  // namespace nimbet::ble
namespace nimbet::platform {
class BleCentral;
}
namespace nimbet::pets {
class ZededuManager;
struct InstalledPet;
}  // namespace nimbet::pets
namespace nimbet::relay {
class NetworkTransport;
struct ClusterClient;
}  // namespace nimbet::relay
namespace nimbet::state {
class SessionHistory;
class StateEngine;
}  // namespace nimbet::state
namespace nimbet::tmux {
class TmuxBridge;
}

namespace nimbet::app {
class LogStore;
class StatsDb;
}  // namespace nimbet::app

namespace nimbet::program {

using app::AppHandle;
using app::LogStore;
using app::StatsDb;

inline constexpr std::string_view kAppSetupLogTarget = "app_lib::app_setup";
inline constexpr std::chrono::seconds kApprovalSweepPeriod{2};

// Sets one tool's timeout action in the queue, taking the queue's lock itself: what the
// tool configuration store hands a new action to (start-up copy, save_tool_config).
tools::SetToolTimeoutAction queue_timeout_action_setter(std::shared_ptr<permission::SharedApprovalQueue> queue);

// One pass of the loop: sweeps under the queue's lock; when it settled anything, traces the
// ids and emits `approval:update` (null) after the lock is released. Returns the ids.
std::vector<std::string> approval_timeout_pass(permission::SharedApprovalQueue& queue, EventSink& events);

// Sweeps every 2 s for the life of the runtime: the first pass 2 s after the start, each
// later wait starting once the previous pass has finished. `app` and `timer` outlive it.
void approval_timeout_loop(std::shared_ptr<permission::SharedApprovalQueue> queue, AppHandle& app, Timer& timer);

// ---- setup step ---------------------------------------------------------------------------

inline constexpr std::size_t kSessionHistoryLimit = 500;

struct SetupOptions {
  // No pet window, hit-test thread or tray.
  bool headless = false;
};

// What the setup step calls, one method per constructor, registration, server start, task
// start and desktop step. The defaults build and start the real things; tests override
// them with recording fakes. Methods run on the thread that runs setup_app, in step order.
class SetupCollaborators {
 public:
  explicit SetupCollaborators(Timer& timer);
  virtual ~SetupCollaborators();

  // The user's folders (profile, application data root).
  virtual const platform::KnownFolders& folders();
  // The desktop's windows as the program chose them (a no-display system unless one was
  // handed in): the session probe's foreground window and the terminal focus commands' windows.
  void use_window_system(std::shared_ptr<platform::WindowSystem> windows);
  virtual std::shared_ptr<platform::WindowSystem> window_system();
  Timer& timer() { return timer_; }

  // Step 1: the diagnostic logger (its file part only when NT_DEBUG_LOG is present).
  virtual Status register_logger(const std::filesystem::path& log_dir, bool headless);
  // Steps 2, 3, 30: the desktop pieces (not called under --headless).
  virtual void setup_pet_window(AppHandle& app);
  virtual void start_hit_test_thread(AppHandle& app);
  virtual Status build_tray(AppHandle& app);
  // Step 4.
  virtual Status refresh_installed_payloads(const tools::InstallTarget& target);

  virtual std::shared_ptr<LogStore> open_log_store(const std::filesystem::path& data_dir);
  virtual std::shared_ptr<ble::PairingStore> load_pairing_store(const std::filesystem::path& data_dir);
  // The operating system's credential store, built once before step 8 and shared by the
  // account manager and the sign-in state.
  virtual std::shared_ptr<platform::CredentialStore> credential_store();
  virtual std::shared_ptr<account::AccountManager> new_account_manager(const std::filesystem::path& data_dir,
                                                                       const Clock& clock,
                                                                       std::shared_ptr<platform::CredentialStore> store);
  // Step 9, after the two channels exist.
  virtual void channels_created(std::size_t phone_command_capacity, std::size_t connected_device_capacity);
  virtual std::shared_ptr<state::SessionHistory> new_session_history(const std::filesystem::path& folder,
                                                                     std::size_t limit, const Clock& clock);
  // The Bluetooth LE central of the phone link (BlueZ; it reaches the system bus only when
  // first asked).
  virtual std::shared_ptr<platform::BleCentral> new_ble_central();
  // Takes the sending ends of the two channels of step 9; runs on the collaborators' Timer
  // and the central of new_ble_central().
  virtual std::shared_ptr<ble::BleManager> new_ble_manager(
      std::shared_ptr<phone::PhoneCommandChannel> phone_commands,
      std::shared_ptr<phone::ConnectedDeviceChannel> connected_devices,
      std::shared_ptr<ble::PairingStore> pairing, std::shared_ptr<account::AccountManager> account,
      std::shared_ptr<state::SessionHistory> history, const Clock& clock);
  virtual std::shared_ptr<state::StateEngine> new_state_engine(const Clock& clock);
  virtual std::shared_ptr<permission::SharedApprovalQueue> new_approval_queue(const Clock& clock);
  virtual std::shared_ptr<tools::ToolConfigStore> load_tool_configs(const std::filesystem::path& data_dir);
  // Step 16: every configured tool's action into the queue, the configuration lock taken
  // before the queue's.
  virtual void copy_tool_timeouts(tools::ToolConfigStore& configs,
                                  std::shared_ptr<permission::SharedApprovalQueue> queue);
  virtual std::shared_ptr<tmux::TmuxBridge> new_tmux_bridge(const std::filesystem::path& sessions_dir);
  virtual std::shared_ptr<relay::ClusterClient> new_cluster_client(std::string base_url);
  virtual std::shared_ptr<relay::NetworkTransport> new_network_transport(std::shared_ptr<relay::ClusterClient> cluster);
  // Step 22 creates the relay frame channel.
  virtual void relay_channel_created(std::size_t capacity);
  // Step 23: the server thread (kept running as long as these collaborators live). A thread
  // that cannot be created throws std::system_error ("failed to spawn thread").
  virtual void start_http_server(AppHandle& app, std::shared_ptr<state::StateEngine> engine,
                                 std::shared_ptr<permission::SharedApprovalQueue> queue,
                                 std::shared_ptr<ble::BleManager> ble, std::shared_ptr<tmux::TmuxBridge> tmux,
                                 std::shared_ptr<tools::ToolConfigStore> configs);
  virtual std::shared_ptr<account::AuthState> new_auth_state(std::string base_url,
                                                             std::shared_ptr<platform::CredentialStore> store,
                                                             const Clock& clock);
  virtual std::string api_base_url();
  virtual Result<std::shared_ptr<StatsDb>> open_stats_db(const std::filesystem::path& data_dir);
  virtual std::shared_ptr<pets::ZededuManager> new_zededu_manager(const std::filesystem::path& data_dir);
  virtual std::optional<std::filesystem::path> resource_dir();
  virtual void set_pet_resource_dir(pets::ZededuManager& pets, const std::filesystem::path& dir);
  virtual std::optional<std::string> load_active_pet_id(pets::ZededuManager& pets);
  virtual std::vector<std::string> pet_ids(pets::ZededuManager& pets);
  virtual Status save_active_pet(pets::ZededuManager& pets, const std::string& pet_id);
  virtual std::shared_ptr<ble::SharedDeviceStore> open_device_store(const std::filesystem::path& data_dir);

  // A shared object was registered under its type name ("LogStore", "PairingStore", ...).
  virtual void registered(std::string_view type_name);
  // Starts one task: `start` schedules it on the runtime and returns at once.
  virtual void start_task(std::string_view name, std::function<void()> start);

 private:
  Timer& timer_;
  std::shared_ptr<RunningServer> server_;
  std::shared_ptr<platform::WindowSystem> windows_;
};

// Runs the setup step once, on the calling thread (outside the runtime, which must be set
// on `app`). Fails only when the logger cannot be registered, the statistics database cannot
// be opened ("Failed to open stats database: {}") or the tray cannot be built ("Failed to
// setup system tray: {}").
Status setup_app(AppHandle& app, const SetupOptions& options, SetupCollaborators& collaborators);

}  // namespace nimbet::program
