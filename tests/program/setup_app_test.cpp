/*
 * Runs the program's start-up against a temporary home and data folder and checks the order of its
 * steps, the objects it registers, how it fails and what its background tasks do afterwards.
 * Recorder overrides the factory calls that setup_app makes, notes each step as text and then
 * either calls the real factory or substitutes a fake. World owns the app, the io context and a
 * hand-driven timer; tasks launched by setup move on when a test calls run, and timed waits end
 * when it fires the timer. Two process-wide slots are cleared around each World.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "account/account.h"
#include "account/auth/auth.h"
#include "app/activity_log.h"
#include "program/app_setup.h"
#include "app/stats_db.h"
#include "ble/ble_devices.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"
#include "pets/zededu_manager.h"
#include "phone/ble_message.h"
#include "platform/fake/fake_ble_central.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_platform.h"
#include "relay/network_transport.h"
#include "relay/cluster.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"

using namespace nimbet;
using namespace nimbet::app;
using namespace nimbet::program;
namespace fs = std::filesystem;

namespace {

// Wraps every collaborator: records the step, then builds the real object (or fails where a
// test says so).
class Recorder : public SetupCollaborators {
 public:
  explicit Recorder(Timer& timer, AppHandle& app, const fs::path& scratch)
      : SetupCollaborators(timer), app_(app), scratch_(scratch) {}

  std::vector<std::string> steps;
  platform::FakeKnownFolders known;
  std::optional<std::string> payload_error, tray_error;
  std::vector<ble::SavedDevice> saved_devices;
  std::vector<std::string> installed_pets;
  // Points to a record owned by the test, so it can outlive one World and be seen by the next
  // start. When null, no pet is active and saves are only counted.
  std::optional<std::string>* active_pet = nullptr;  // the active-pet record, across starts
  int pet_saves = 0;
  // Called in the middle of setup, after the engine and the queue are created but before they are
  // registered, for tests that need something to happen in that gap.
  std::function<void()> before_http_server;
  std::shared_ptr<platform::FakeBleCentral> central = std::make_shared<platform::FakeBleCentral>();
  std::shared_ptr<platform::FakeCredentialStore> credentials = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<permission::SharedApprovalQueue> queue;
  std::optional<fs::path> history_folder;
  const Clock* account_clock = nullptr;

  const platform::KnownFolders& folders() override { return known; }

  // The slot entry is added only if the slot already points to this app, so a wrong order shows as
  // an entry missing from the list. The base class is not called.
  Status register_logger(const fs::path& log_dir, bool) override {
    // The application-handle slot is filled before the logger.
    if (app_handle_slot() == &app_) steps.push_back("app-handle slot");
    steps.push_back("logger " + log_dir.filename().string());
    return {};
  }
  void setup_pet_window(AppHandle&) override { steps.push_back("pet window"); }
  void start_hit_test_thread(AppHandle&) override { steps.push_back("hit-test thread"); }
  Status build_tray(AppHandle&) override {
    steps.push_back("tray");
    if (tray_error) return fail(*tray_error);
    return {};
  }
  // Notes the target and returns the chosen result without calling the base, so no payload is
  // installed.
  Status refresh_installed_payloads(const tools::InstallTarget& t) override {
    steps.push_back("payload refresh " + t.home.string() + (t.wsl ? " wsl" : ""));
    if (payload_error) return fail(*payload_error);
    return {};
  }
  std::shared_ptr<LogStore> open_log_store(const fs::path& d) override {
    steps.push_back("open_log_store");
    return SetupCollaborators::open_log_store(d);
  }
  std::shared_ptr<ble::PairingStore> load_pairing_store(const fs::path& d) override {
    steps.push_back("load_pairing_store");
    return SetupCollaborators::load_pairing_store(d);
  }
  std::shared_ptr<platform::CredentialStore> credential_store() override {
    steps.push_back("credential_store");
    return credentials;
  }
  // A different credential store adds a suffix to the step, which then no longer equals the
  // expected entry. The other factories use the same trick for wrong or missing arguments, so the
  // order test checks the wiring as well. The clock's address is kept to show that the app's own
  // clock was passed.
  std::shared_ptr<account::AccountManager> new_account_manager(
      const fs::path& d, const Clock& clock, std::shared_ptr<platform::CredentialStore> store) override {
    steps.push_back(std::string("new_account_manager") + (store == credentials ? "" : " (another store)"));
    account_clock = &clock;
    return SetupCollaborators::new_account_manager(d, clock, std::move(store));
  }
  void channels_created(std::size_t a, std::size_t b) override {
    steps.push_back("channels " + std::to_string(a) + " " + std::to_string(b));
  }
  // Keeps the folder that setup asked for but builds the history under scratch. Without a home
  // folder the requested path is relative, and the real object would then work in the test's
  // current directory.
  std::shared_ptr<state::SessionHistory> new_session_history(const fs::path& folder, std::size_t limit,
                                                             const Clock& clock) override {
    history_folder = folder;
    steps.push_back("SessionHistory " + std::to_string(limit));
    return SetupCollaborators::new_session_history(scratch_ / "sessions", limit, clock);
  }
  std::shared_ptr<platform::BleCentral> new_ble_central() override { return central; }
  std::shared_ptr<ble::BleManager> new_ble_manager(std::shared_ptr<phone::PhoneCommandChannel> commands,
                                                   std::shared_ptr<phone::ConnectedDeviceChannel> devices,
                                                   std::shared_ptr<ble::PairingStore> p,
                                                   std::shared_ptr<account::AccountManager> a,
                                                   std::shared_ptr<state::SessionHistory> h, const Clock& c) override {
    steps.push_back(std::string("new_ble_manager") + (commands && devices && p && a && h ? "" : " (missing parts)"));
    ble = SetupCollaborators::new_ble_manager(commands, devices, p, a, h, c);
    return ble;
  }
  std::shared_ptr<state::StateEngine> new_state_engine(const Clock& c) override {
    steps.push_back("new_state_engine");
    return SetupCollaborators::new_state_engine(c);
  }
  std::shared_ptr<permission::SharedApprovalQueue> new_approval_queue(const Clock& c) override {
    steps.push_back("new_approval_queue");
    queue = SetupCollaborators::new_approval_queue(c);
    return queue;
  }
  std::shared_ptr<tools::ToolConfigStore> load_tool_configs(const fs::path& d) override {
    steps.push_back("load_tool_configs");
    return SetupCollaborators::load_tool_configs(d);
  }
  void copy_tool_timeouts(tools::ToolConfigStore& c, std::shared_ptr<permission::SharedApprovalQueue> q) override {
    steps.push_back("copy tool timeouts");
    SetupCollaborators::copy_tool_timeouts(c, std::move(q));
  }
  std::shared_ptr<tmux::TmuxBridge> new_tmux_bridge(const fs::path& d) override {
    steps.push_back("new_tmux_bridge");
    return SetupCollaborators::new_tmux_bridge(d);
  }
  // The timeouts are held in milliseconds, so 5000 and 15000 are noted as "5 15". Both options
  // must be set, as they are read without a check.
  std::shared_ptr<relay::ClusterClient> new_cluster_client(std::string url) override {
    auto g = SetupCollaborators::new_cluster_client(std::move(url));
    const auto& o = g->client->options();
    steps.push_back("ClusterClient " + std::to_string(o.connect_timeout->count() / 1000) + " " +
                    std::to_string(o.request_timeout->count() / 1000));
    return g;
  }
  std::shared_ptr<relay::NetworkTransport> new_network_transport(std::shared_ptr<relay::ClusterClient> g) override {
    steps.push_back("new_network_transport");
    return SetupCollaborators::new_network_transport(std::move(g));
  }
  void relay_channel_created(std::size_t n) override { steps.push_back("relay channel " + std::to_string(n)); }
  // Only notes the step and runs the hook; the base class is not called, so no server is started
  // by these tests.
  void start_http_server(AppHandle&, std::shared_ptr<state::StateEngine> e,
                         std::shared_ptr<permission::SharedApprovalQueue> q, std::shared_ptr<ble::BleManager> b,
                         std::shared_ptr<tmux::TmuxBridge> t, std::shared_ptr<tools::ToolConfigStore> c) override {
    steps.push_back(std::string("start_http_server") + (e && q && b && t && c ? "" : " (missing objects)"));
    if (before_http_server) before_http_server();
  }
  std::shared_ptr<account::AuthState> new_auth_state(std::string url, std::shared_ptr<platform::CredentialStore> store,
                                                     const Clock& clock) override {
    steps.push_back(std::string("new_auth_state") + (store == credentials ? "" : " (another store)"));
    return SetupCollaborators::new_auth_state(std::move(url), std::move(store), clock);
  }
  // The real database is opened, which lets a test cause a genuine failure by putting an unusable
  // file in its place.
  Result<std::shared_ptr<StatsDb>> open_stats_db(const fs::path& d) override {
    steps.push_back("open_stats_db");
    return SetupCollaborators::open_stats_db(d);
  }
  std::shared_ptr<pets::ZededuManager> new_zededu_manager(const fs::path& d) override {
    steps.push_back("new_zededu_manager");
    return SetupCollaborators::new_zededu_manager(d);
  }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  std::optional<std::string> load_active_pet_id(pets::ZededuManager&) override {
    return active_pet ? *active_pet : std::nullopt;
  }
  std::vector<std::string> pet_ids(pets::ZededuManager&) override { return installed_pets; }
  Status save_active_pet(pets::ZededuManager&, const std::string& id) override {
    ++pet_saves;
    if (active_pet) *active_pet = id;
    return {};
  }
  // Filled from the test's list instead of from a file, so the saved devices must be set before
  // setup runs.
  std::shared_ptr<ble::SharedDeviceStore> open_device_store(const fs::path& d) override {
    steps.push_back("open_device_store");
    return std::make_shared<ble::SharedDeviceStore>(ble::DeviceStore{d / "ble_devices.json", saved_devices});
  }
  void registered(std::string_view name) override { steps.push_back("register " + std::string(name)); }
  // Calls start at once, so the noted order is the order of launching. What the task then posts to
  // the io context waits for World::run.
  void start_task(std::string_view name, std::function<void()> start) override {
    steps.push_back("start " + std::string(name));
    start();
  }

 private:
  AppHandle& app_;
  fs::path scratch_;
};

// Members are destroyed in reverse order, so the io context and the handlers it still holds go
// before the app, the events and the clock that were declared ahead of it.
struct World {
  test::TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  AppHandle app{events, clock, dir.path() / "data" / "com.nimbet.desktop", dir.path() / "home" / ".nimbet"};
  boost::asio::io_context io;
  // Keeps the context from counting as out of work. Without it, a poll that finds nothing left
  // would stop the context, and later polls would return at once without running anything.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  test::ManualTimer timer;
  Recorder rec{timer, app, dir.path() / "scratch"};

  // The slots belong to the process, so a value left by an earlier test would otherwise be seen
  // here. The runtime is set before setup, whose tasks are launched on it.
  World() {
    reset_app_handle_slot_for_tests();
    reset_log_store_slot_for_tests();
    app.set_runtime(io);
    rec.known.home = dir.path() / "home";
    rec.known.data_root = dir.path() / "data";
  }
  // Runs before the members are destroyed, so the slots do not go on pointing to an app and a log
  // store that are gone.
  ~World() {
    reset_app_handle_slot_for_tests();
    reset_log_store_slot_for_tests();
  }
  Status setup(bool headless = true) { return setup_app(app, SetupOptions{.headless = headless}, rec); }
  // A poll runs what is ready and does not block. The repeats pick up work that another thread
  // posts in the meantime, but they do not wait for it, and they do not move the manual timer.
  void run() {
    for (int i = 0; i < 20; ++i) io.poll();
  }
};

// The exact sequence, compared entry by entry, so a step that is added, lost or moved fails the
// test. Some of the order is forced by the arguments: the BLE manager takes the pairing store, the
// account manager and the history, and the HTTP server takes five objects made before it. HOME is
// a placeholder, since each World has its own folder.
const std::vector<std::string> kHeadlessOrder = {
    "app-handle slot",
    "logger logs",
    "payload refresh HOME",
    "open_log_store",
    "register LogStore",
    "load_pairing_store",
    "register PairingStore",
    "credential_store",
    "new_account_manager",
    "register AccountManager",
    "channels 32 8",
    "SessionHistory 500",
    "new_ble_manager",
    "register BleManager",
    "start watch_ble_state",
    "new_state_engine",
    "new_approval_queue",
    "load_tool_configs",
    "copy tool timeouts",
    "register AllToolConfigs",
    "start refresh_profile_at_start",
    "new_tmux_bridge",
    "register TmuxBridge",
    "ClusterClient 5 15",
    "new_network_transport",
    "relay channel 64",
    "register NetworkTransport",
    "start watch_relay_state",
    "start relay_and_tmux_task",
    "start_http_server",
    "register StateEngine",
    "register ApprovalQueue",
    "new_auth_state",
    "register AuthState",
    "start restore_sign_in",
    "open_stats_db",
    "register StatsDb",
    "new_zededu_manager",
    "register ZededuManager",
    "open_device_store",
    "register DeviceStore",
    "start reconnect_targets_at_start",
    "start saved_device_recorder",
    "start phone_command_task",
    "start start_ble_reconnect",
    "start keyframe_sync_loop",
    "start approval_timeout_loop",
};

std::vector<std::string> with_home(std::vector<std::string> steps, const fs::path& home) {
  for (auto& s : steps) {
    if (s == "payload refresh HOME") s = "payload refresh " + home.string();
  }
  return steps;
}

}  // namespace

TEST(Setup, StepsRunInOrderHeadlessAndWithTheDesktop) {
  {
    World w;
    ASSERT_TRUE(w.setup(true).has_value());
    EXPECT_EQ(w.rec.steps, with_home(kHeadlessOrder, w.dir.path() / "home"));
  }
  {
    World w;
    ASSERT_TRUE(w.setup(false).has_value());
    auto want = with_home(kHeadlessOrder, w.dir.path() / "home");
    // Index 2 lies after the slot and logger entries and before the payload refresh, so both
    // window steps come between them. The tray goes last, when the tasks have already been
    // started.
    want.insert(want.begin() + 2, {"pet window", "hit-test thread"});
    want.push_back("tray");
    EXPECT_EQ(w.rec.steps, want);
  }
}

TEST(Setup, RegistersTheThirteenObjectsAndFillsTheSlots) {
  World w;
  ASSERT_TRUE(w.setup().has_value());
  EXPECT_EQ(app_handle_slot(), &w.app);
  // Asserted first, because the next comparison would also hold if both sides were null.
  ASSERT_TRUE(w.app.try_state<LogStore>());
  EXPECT_EQ(log_store_slot(), w.app.try_state<LogStore>());
  EXPECT_TRUE(w.app.try_state<ble::PairingStore>());
  ASSERT_TRUE(w.app.try_state<account::AccountManager>());
  // Compares addresses: an equal but separate clock would not follow the app's time.
  EXPECT_EQ(w.rec.account_clock, &w.app.clock());
  EXPECT_EQ(w.app.try_state<account::AccountManager>()->data_dir(), w.app.data_dir());
  EXPECT_TRUE(w.app.try_state<ble::BleManager>());
  EXPECT_TRUE(w.app.try_state<tools::ToolConfigStore>());
  EXPECT_TRUE(w.app.try_state<tmux::TmuxBridge>());
  EXPECT_TRUE(w.app.try_state<relay::NetworkTransport>());
  EXPECT_TRUE(w.app.try_state<state::StateEngine>());
  EXPECT_TRUE(w.app.try_state<permission::SharedApprovalQueue>());
  EXPECT_TRUE(w.app.try_state<account::AuthState>());
  EXPECT_TRUE(w.app.try_state<StatsDb>());
  EXPECT_TRUE(w.app.try_state<pets::ZededuManager>());
  EXPECT_TRUE(w.app.try_state<ble::SharedDeviceStore>());
  EXPECT_TRUE(fs::exists(w.app.data_dir() / "stats.db"));
  // The folder that setup asked for, not the scratch folder where the recorder really put the
  // history.
  EXPECT_EQ(w.rec.history_folder, w.dir.path() / "home" / ".nimbet" / "sessions");
}

// With no home known, the two users of it fall back differently: the payload refresh goes to /tmp,
// while the history folder becomes a relative path. Index 2 is the refresh step in a headless run.
TEST(Setup, WithoutAProfileFolder) {
  World w;
  w.rec.known.home.reset();
  ASSERT_TRUE(w.setup().has_value());
  EXPECT_EQ(w.rec.steps[2], "payload refresh /tmp");
  EXPECT_EQ(w.rec.history_folder, fs::path(".nimbet") / "sessions");
}

TEST(Setup, RefreshFailureIsAWarningAndStartUpGoesOn) {
  World w;
  // Must exist before setup runs, so that the warning is caught.
  log::Capture cap;
  w.rec.payload_error = "E";
  ASSERT_TRUE(w.setup().has_value());
  bool found = false;
  for (const auto& e : cap.entries()) {
    if (e.text == "refresh_installed_payloads at startup failed: E") {
      found = true;
      EXPECT_EQ(e.target, kAppSetupLogTarget);
      EXPECT_EQ(e.level, spdlog::level::warn);
    }
  }
  EXPECT_TRUE(found);
  // The last headless step was reached, so the failed refresh did not cut the start short.
  EXPECT_EQ(w.rec.steps.back(), "start approval_timeout_loop");
}

// Writes killed between create and rename leave their temporary files; start-up removes those
// of writers that no longer run, in the data folder and the session history's folder.
TEST(Setup, StartUpRemovesTheTemporaryFilesOfDeadWriters) {
  World w;
  // A child that exits at once supplies a process id known to be dead. It leaves through _exit, so
  // it does not run the destructors or exit handlers of the copied test process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its pid runs no more
  const std::string dead = std::to_string(child), live = std::to_string(::getpid());
  const fs::path data = w.app.data_dir(), sessions = w.dir.path() / "home" / ".nimbet" / "sessions";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{";
    return p;
  };
  // Names to be removed have a leading dot, the target's name, ".tmp.", the writer's process id
  // and a further number. One lies in a subfolder of the data folder, so the sweep has to go below
  // the top level.
  const fs::path gone[] = {touch(data / (".tool_configs.json.tmp." + dead + ".0")),
                           touch(data / "pets" / (".active_pet.json.tmp." + dead + ".3")),
                           touch(sessions / (".s1.jsonl.tmp." + dead + ".1"))};
  // Each of these misses one condition: the first belongs to this running process, the second has
  // no process id, and the third has a dead writer's id but no leading dot.
  const fs::path stay[] = {touch(data / (".tool_configs.json.tmp." + live + ".0")),
                           touch(data / "my.tmp.notes"), touch(data / ("tool_configs.json.tmp." + dead + ".0"))};
  ASSERT_TRUE(w.setup().has_value());
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : stay) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(Setup, Failures) {
  {
    World w;
    fs::create_directories(w.app.data_dir());
    std::ofstream(w.app.data_dir() / "stats.db") << "this is plain text, not a database\n";
    auto st = w.setup();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Failed to open stats database: file is not a database");
    // Opening is the last step noted: setup returned there, without registering the database or
    // starting the tasks that follow.
    EXPECT_EQ(w.rec.steps.back(), "open_stats_db");
  }
  {
    World w;
    w.rec.tray_error = "no status notifier host";
    // Needs the desktop variant, since a headless start builds no tray.
    auto st = w.setup(false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Failed to setup system tray: no status notifier host");
    EXPECT_EQ(w.rec.steps.back(), "tray");
  }
}

TEST(Setup, StartUpCopyOfTheToolActions) {
  World w;
  fs::create_directories(w.app.data_dir());
  // Names one tool only and gives it values that differ from its defaults, 10 seconds and deny, so
  // that copied values can be told from built-in ones.
  std::ofstream(w.app.data_dir() / "tool_configs.json")
      << R"({"tools":{"claude":{"timeout_seconds":0,"timeout_action":"allow","display":{"color":"#d97757","abbreviation":"CC"}}}})";
  ASSERT_TRUE(w.setup().has_value());
  // The lambda returns the map by value, so the copy can be read after the lock is released.
  auto actions = w.rec.queue->with_lock([](permission::ApprovalQueue& q) { return q.settings().tool_timeout_actions; });
  // All tools are copied, not just the one in the file: claude brings allow from there, while
  // codex, for example, keeps its default deny.
  EXPECT_EQ(actions.size(), 17u);
  EXPECT_EQ(actions.at("claude"), tools::TimeoutAction::Allow);
  EXPECT_EQ(actions.at("codex"), tools::TimeoutAction::Deny);
  auto configs = w.app.try_state<tools::ToolConfigStore>();
  // Zero survives loading as a real setting and is not taken for a missing value.
  EXPECT_EQ(configs->config_for("claude")->timeout_seconds, 0u);
}

TEST(Setup, ReconnectTargetsAreTheAutoConnectDevices) {
  World w;
  // The two entries differ in the third field, the auto-connect flag; only BB:02 has it set and
  // may become a target.
  w.rec.saved_devices = {{"Phone A", "AA:01", false, 10}, {"Phone B", "BB:02", true, 20}};
  ASSERT_TRUE(w.setup().has_value());
  w.run();
  EXPECT_EQ(w.rec.ble->reconnect_targets(), std::vector<std::string>{"BB:02"});
  EXPECT_TRUE(w.rec.ble->auto_reconnect().get());
}

TEST(Setup, TheFirstPetBecomesActiveOnceAndStays) {
  std::optional<std::string> record;
  int saves = 0;
  // Two starts share one record. The first finds it empty and saves "cat", the first of the list;
  // the second finds "cat" and saves nothing, so the total is 1. A start that ignored the record
  // would make it 2.
  for (int start = 0; start < 2; ++start) {
    World w;
    w.rec.installed_pets = {"cat", "dog"};
    w.rec.active_pet = &record;
    ASSERT_TRUE(w.setup().has_value());
    saves += w.rec.pet_saves;
  }
  EXPECT_EQ(record, "cat");
  EXPECT_EQ(saves, 1);
  // No pets: nothing is written.
  std::optional<std::string> none;
  World w;
  w.rec.active_pet = &none;
  ASSERT_TRUE(w.setup().has_value());
  EXPECT_EQ(w.rec.pet_saves, 0);
}

TEST(Setup, TasksStartedBySetupRunOnTheRuntime) {
  using std::chrono::seconds;
  using Deadlines = std::vector<std::chrono::nanoseconds>;
  World w;
  ASSERT_TRUE(w.setup().has_value());
  w.run();
  EXPECT_TRUE(w.events.named("runtime:status").empty());
  // The relay task does its terminal work on a worker thread, then hands the transport to the
  // phone link and waits 5 s before its first pass. When that happens against the other
  // tasks' waits depends on the worker, so the waits are compared by deadline, not by order.
  for (int i = 0; i < 500 && !w.rec.ble->relay_transport(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.run();
  }
  EXPECT_EQ(w.rec.ble->relay_transport(), w.app.try_state<relay::NetworkTransport>());
  // Nothing emitted by the watches at start; the sweep and the reconnect loop's first look wait
  // 2 s; the keyframe sync ticked at once and waits 5 s, as does the relay task.
  EXPECT_TRUE(w.events.named("runtime:status").empty());
  EXPECT_EQ(w.timer.deadlines(), (Deadlines{seconds(2), seconds(2), seconds(5), seconds(5)}));
  // Two waits are due at 2 s and each call fires one, so it takes two calls with a run after each.
  // The sweep then waits until 2 + 2 = 4 s and the reconnect loop until 2 + 5 = 7 s, while the two
  // waits at 5 s stay as they were.
  ASSERT_TRUE(w.timer.fire_earliest());
  w.run();
  ASSERT_TRUE(w.timer.fire_earliest());
  w.run();
  // At 2 s: the sweep schedules its next pass 2 s on; the reconnect loop, with no targets,
  // looks again in 5 s.
  EXPECT_EQ(w.timer.deadlines(), (Deadlines{seconds(4), seconds(5), seconds(5), seconds(7)}));
  // A link change after setup gives one runtime:status.
  ble::set_ble_state(*w.rec.ble, ble::BleState::Scanning);
  w.run();
  // Asserted because the next line reads the first element.
  ASSERT_EQ(w.events.named("runtime:status").size(), 1u);
  EXPECT_EQ(w.events.named("runtime:status")[0].json()["ble_state"], "scanning");
}

// The link changes while the state engine exists but is not yet registered. The watch task has to
// let that change pass without an event and keep running: if it ended there, the change after
// setup would go unreported.
TEST(Setup, AWatchChangeBeforeTheEngineIsRegisteredEndsNothing) {
  World w;
  w.rec.before_http_server = [&] {
    ble::set_ble_state(*w.rec.ble, ble::BleState::Connecting);
    w.run();  // the watch task runs while setup is still going
  };
  ASSERT_TRUE(w.setup().has_value());
  w.run();
  // The early change is not made up for once setup is complete.
  EXPECT_TRUE(w.events.named("runtime:status").empty());
  // Differs from the Connecting state set earlier, so the watch sees a new change and reports
  // exactly one status.
  ble::set_ble_state(*w.rec.ble, ble::BleState::Disconnected);
  w.run();
  EXPECT_EQ(w.events.named("runtime:status").size(), 1u);
}
