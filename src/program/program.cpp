/*
 * Runs the program in one of two shapes, both built from an AppHandle, a Runtime, the setup step
 * and a command bridge. Headless, setup runs directly and the main thread then waits for a signal.
 * On the desktop, the instance guard decides first whether this start continues, the bridge is
 * connected before the first window is created, and setup is posted to run inside the main loop.
 * Both shapes stop the call-line reader before the runtime, and nearly everything lives in the run
 * function's frame, so the threads must end before it returns.
 */
#include "program/program.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>


#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/blocking_worker.h"
#include "app/lib.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log_line.h"
#include "core/timer.h"
#include "desktop/pet_commands.h"
#include "desktop/windows.h"
#include "platform/instance_guard.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "program/app_setup.h"
#include "program/call_lines.h"
#include "program/command_table.h"
#include "program/desktop_setup.h"
#include "program/runtime.h"
#include "tmux/folder_picker.h"

namespace nimbet::program {

using namespace app;

namespace {

// The call-line reader on standard input, ended through a pipe.
class CallLineReader {
 public:
  CallLineReader() {
    // Without a pipe the thread could not be told to end, so both ends are marked -1 and start()
    // then does nothing.
    if (::pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  }
  ~CallLineReader() {
    // The thread must have ended before the descriptors it waits on are closed.
    stop();
    for (int fd : stop_pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void start(CommandBridge& bridge, LineDispatch dispatch = {}) {
    if (stop_pipe_[0] < 0) return;
    // The thread keeps a reference to the bridge, which therefore has to outlive the reader or at
    // least its stop().
    thread_ = std::thread([this, &bridge, dispatch = std::move(dispatch)] {
      serve_call_lines(bridge, STDIN_FILENO, stop_pipe_[0], dispatch);
    });
  }
  // May be called more than once, as happens when the destructor follows an explicit stop: the
  // second byte stays unread in the pipe and joinable() is false by then.
  void stop() {
    if (stop_pipe_[1] >= 0) {
      const char b = 1;
      [[maybe_unused]] auto n = ::write(stop_pipe_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

Status run_setup(AppHandle& app, bool headless, SetupCollaborators& collaborators) {
  try {
    // A thread that cannot be started throws std::system_error; turning it into a Status gives
    // both run functions one failure path.
    return setup_app(app, SetupOptions{.headless = headless}, collaborators);
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");  // the HTTP server's thread
  }
}

void report_setup_failure(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::fflush(stderr);
}

int run_headless(const ProgramOptions& options) {
  // Every window event becomes one JSON line on standard output.
  StreamEventSink events(stdout);
  const platform::LinuxKnownFolders folders;
  AppHandle app(events, SystemClock::instance(), paths::app_data_dir(folders), paths::nimbet_home_dir(folders));
  // The signal callback fulfils this promise and the main thread waits on its future, so shutdown
  // happens here and not in the callback.
  std::promise<int> stopped;
  Runtime runtime(app, [&stopped](int sig) { stopped.set_value(sig); });

  SetupCollaborators collaborators(runtime.timer());
  collaborators.use_window_system(options.windows);
  if (auto setup = run_setup(app, true, collaborators); !setup) {
    report_setup_failure(setup.error());
    runtime.stop();
    return 1;
  }
  CommandBridge bridge(app, command_table());
  CallLineReader reader;
  // Reading starts only after setup has succeeded, so no call line meets a half-built application.
  reader.start(bridge);

  // Scripts wait for this line on standard error, with or without diagnostic lines.
  if (log::debug_requested()) {
    log::get("app_lib::main")->info("nimbet {} running (headless)", NIMBET_VERSION);
  } else {
    std::fprintf(stderr, "nimbet %s running (headless)\n", NIMBET_VERSION);
    std::fflush(stderr);
  }
  stopped.get_future().wait();
  reader.stop();
  runtime.stop();
  return 0;
}

// What a later start hands over: its working folder and arguments, as one JSON line.
std::string hand_over_line(const std::vector<std::string>& args) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Arguments may hold bytes that are not UTF-8, on which dump() would throw by default; with this
  // handler they become replacement characters. A working folder that cannot be read is sent as an
  // empty text.
  return nlohmann::json{{"cwd", ec ? std::string() : cwd.string()}, {"args", args}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_desktop(const ProgramOptions& options) {
  // The guard comes first: a later start hands over before any window exists.
  auto runtime_dir = platform::runtime_dir(kAppIdentifier);
  if (!runtime_dir) {
    std::fprintf(stderr, "nimbet: runtime folder: %s\n", runtime_dir.error().c_str());
    return 1;
  }
  // Held by pointer so that it can be dropped at a chosen moment during shutdown, ahead of the
  // shell.
  auto guard = std::make_unique<platform::LocalInstanceGuard>(*runtime_dir, std::string(kAppIdentifier));
  auto role = guard->acquire(hand_over_line(options.args));
  if (!role) {
    std::fprintf(stderr, "nimbet: %s\n", role.error().c_str());
    return 1;
  }
  // Handing over counts as success, and this process ends without having opened a display.
  if (*role == platform::InstanceGuard::Role::HandedOver) return 0;

  if (!options.make_shell) {
    std::fprintf(stderr, "nimbet: this build has no window system; run `nimbet --headless`\n");
    return 2;
  }
  auto shell = options.make_shell();
  if (auto st = shell->open_display(); !st) {
    std::fprintf(stderr, "nimbet: %s\n", st.error().c_str());
    return 1;
  }
  auto windows = shell->windows();

  const platform::LinuxKnownFolders folders;
  AppHandle app(shell->page_events(), SystemClock::instance(), paths::app_data_dir(folders),
                paths::nimbet_home_dir(folders));
  // A signal only asks the main loop to end with code 0; the clean-up below then runs on the main
  // thread.
  Runtime runtime(app, [&shell](int) { shell->quit(0); });
  // Bodies find the windows here; under --headless nothing is registered.
  app.manage<platform::WindowHost>(windows);
  app.manage<tmux::FolderPicker>(shell->folder_picker());
  // One scope is shared by the shell, which receives it empty here, and the setup step, which adds
  // folders to it later.
  auto page_files = std::make_shared<desktop::LocalFileScope>();
  CommandBridge bridge(app, command_table());
  shell->connect(bridge, page_files);
  windows->set_event_handler(
      [&app, w = windows.get()](std::string_view label, platform::WindowEvent event) {
        return on_window_event(app, *w, label, event);
      });

  if (auto st = windows->create(desktop::mini_window_spec()); !st) {
    report_setup_failure(st.error());
    runtime.stop();
    return 1;
  }
  // The guard's callback must not touch windows from its own thread, so it posts the work to the
  // shell.
  guard->serve([&shell, w = windows.get()] { shell->post([w] { on_second_instance(*w); }); });

  // The setup step runs on the window system's thread once the main loop runs, so the
  // desktop steps touch the windows directly.
  DesktopSetup collaborators(runtime.timer(), *windows, shell->tray(), *runtime_dir, *page_files);
  collaborators.use_window_system(options.windows);
  CallLineReader reader;
  // Captures locals by reference, which is sound because run() below blocks in this same frame.
  shell->post([&] {
    // A failure ends the main loop with code 1 and leaves the reader unstarted; its stop() then
    // finds no thread to join.
    if (auto setup = run_setup(app, false, collaborators); !setup) {
      report_setup_failure(setup.error());
      shell->quit(1);
      return;
    }
    // Call lines are read on the reader's thread but handled on the shell's, because their
    // commands may touch windows.
    reader.start(bridge, [&shell](std::function<void()> handle) { shell->post(std::move(handle)); });
    log::get("app_lib::main")->info("nimbet {} running", NIMBET_VERSION);
  });

  const int code = shell->run();
  // Nothing may reach the shell once it is gone: the guard's thread and the reader stop
  // first; the runtime's threads find the window system stopped and end their calls.
  guard.reset();
  reader.stop();
  runtime.stop();
  return code;
}

}  // namespace

void on_second_instance(platform::WindowHost& windows) {
  if (!windows.exists(desktop::kPanelLabel)) return;
  (void)windows.show(desktop::kPanelLabel);
  (void)windows.focus(desktop::kPanelLabel);
}

bool on_window_event(app::AppHandle& app, platform::WindowHost& windows, std::string_view label,
                     platform::WindowEvent event) {
  // A page that ends is only noted, whichever window it belongs to, and the event goes on.
  if (event == platform::WindowEvent::PageEnded) {
    if (label == desktop::kMiniLabel) desktop::forget_pet_page(*desktop::pet_window_state(app));
    return false;
  }
  if (label != desktop::kPanelLabel) return false;
  (void)windows.hide(label);
  return true;
}

int run_program(const ProgramOptions& options) {
  return options.headless ? run_headless(options) : run_desktop(options);
}

}  // namespace nimbet::program
