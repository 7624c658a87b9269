#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "account/account.h"
#include "app/activity_log.h"
#include "app/lib.h"
#include "program/command_table.h"
#include "ble/ble_manager.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/files.h"
#include "fakes/fake_link.h"
#include "fakes/fake_session_probe.h"
#include "fakes/stand_in_opener.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_file_opener.h"
#include "relay/network_transport.h"
#include "state/state_engine.h"

using namespace nimbet;
using namespace nimbet::app;
using namespace nimbet::program;
namespace fs = std::filesystem;

namespace {

// Members are built in the order written, and the order matters: the link takes the clock's
// address, the app takes the events and the clock, the worker runs the io context, and the store
// needs the app's data folder.
struct World {
  test::TempDir dir;
  // Wall time in milliseconds; the bundle shows it as 2026-03-01T06:05:09.120+00:00.
  ManualClock clock{1'772'345'109'120};
  test::FakeLink link{nullptr, &clock};
  RecordingEventSink events;
  AppHandle app{events, clock, dir.path() / "data", dir.path() / ".nimbet"};
  boost::asio::io_context io;
  // Keeps io.run() from returning while there is no work, otherwise the worker could end before
  // the first command arrives.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker{[this] { io.run(); }};
  CommandBridge bridge{app, program::command_table()};
  std::shared_ptr<LogStore> store = open_log_store(app.data_dir());

  // `account_file`: the text of account.json in the data folder before the manager is built.
  explicit World(bool with_transport = true, bool with_account = true, std::string account_file = {}) {
    app.set_runtime(io);
    // An empty text means that no file is written, which is the signed-out case.
    if (!account_file.empty()) {
      fs::create_directories(app.data_dir());
      std::ofstream(app.data_dir() / "account.json") << account_file;
    }
    app.manage(store);
    app.manage(link.manager);
    if (with_transport) app.manage(std::make_shared<relay::NetworkTransport>());
    if (with_account) app.manage(account::new_account_manager(app.data_dir(), clock));
    app.manage(std::make_shared<state::StateEngine>(clock, std::make_unique<test::FakeSessionProbe>()));
  }
  // The guard has to go first, because run() returns only after that and join would otherwise wait
  // forever. The join is needed too: destroying a std::thread that is still joinable ends the
  // program.
  ~World() {
    guard.reset();
    worker.join();
  }
  std::string call(std::string_view cmd) {
    auto r = call_command(bridge, cmd, "{}");
    return r ? *r : "err:" + r.error();
  }
  // The bundle's text, out of its JSON string reply.
  std::string bundle() {
    // The reply is JSON twice over, an outer string that holds the bundle's own indented text. One
    // parse takes off the quotes and escapes; tests that want single fields parse the result
    // again.
    auto r = call_command(bridge, "copy_diagnostic_bundle", "{}");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? nlohmann::json::parse(*r).get<std::string>() : std::string();
  }
  // Writes the messages m1, m2 and so on, oldest first, replacing the whole file. Counting starts
  // at 1, so an invalid_at of 0 spoils no line; a number in range makes that line valid JSON but
  // with only a timestamp.
  void write_log(int lines, int invalid_at = 0) {
    std::string text;
    for (int i = 1; i <= lines; ++i) {
      if (i == invalid_at) {
        text += "{\"timestamp\":\"t\"}\n";
        continue;
      }
      text += R"({"timestamp":"t","level":"info","source":"hook","message":"m)" + std::to_string(i) + "\"}\n";
    }
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a command reads it.
    std::ofstream(store->path(), std::ios::binary) << text;
  }
};

// Replaces PATH for as long as the object lives. The old value is copied into a string, since the
// pointer from getenv may not survive setenv. The environment belongs to the whole process, so the
// object has to live until the command has looked up its program.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace

TEST(DiagnosticBundle, TextFormSignedOutNoLog) {
  World w;
  const std::string text = w.bundle();
  const std::string log_path = (w.app.data_dir() / "app.log").string();
  // Comparing the whole text, not parsed fields, also fixes the two-space indent, the keys sorted
  // by name and the fields that are present but null.
  EXPECT_EQ(text,
            "{\n"
            "  \"account\": {\n"
            "    \"account_id\": null,\n"
            "    \"bound\": false,\n"
            "    \"device_uuid\": null,\n"
            "    \"has_ios\": false\n"
            "  },\n"
            "  \"cli\": {\n"
            "    \"installed\": false,\n"
            "    \"removable\": false,\n"
            "    \"tmux_available\": false,\n"
            "    \"tmux_conf_exists\": false,\n"
            "    \"xclip_available\": false\n"
            "  },\n"
            "  \"generated_at\": \"2026-03-01T06:05:09.120+00:00\",\n"
            "  \"log_path\": " + nlohmann::json(log_path).dump() + ",\n"
            "  \"recent_logs\": [],\n"
            "  \"runtime\": {\n"
            "    \"active_transport\": \"none\",\n"
            "    \"ble_state\": \"disconnected\",\n"
            "    \"cwd\": null,\n"
            "    \"detail\": null,\n"
            "    \"ios_reachable\": false,\n"
            "    \"path\": null,\n"
            "    \"reason\": \"no_ios_link\",\n"
            "    \"relay_endpoint\": null,\n"
            "    \"relay_last_connected_at\": null,\n"
            "    \"relay_last_disconnected_at\": null,\n"
            "    \"relay_last_error\": null,\n"
            "    \"relay_last_redirect\": null,\n"
            "    \"relay_lifecycle_reason\": \"account_unbound\",\n"
            "    \"relay_reconnect_attempts\": 0,\n"
            "    \"relay_state\": \"disconnected\",\n"
            "    \"session_id\": null,\n"
            "    \"source\": \"desktop\",\n"
            "    \"state\": \"idle\",\n"
            "    \"tool\": null\n"
            "  }\n"
            "}");
}

TEST(DiagnosticBundle, AccountOfABoundDesktop) {
  World w(true, true,
          R"({"user_id":"42","device_uuid":"d-1","refresh_token":"r","roster":{},"display_name":null,)"
          R"("avatar_url":null,"has_ios":true})");
  auto bundle = nlohmann::json::parse(w.bundle());
  // The account id comes from the file's user_id, while the display name and avatar address do not
  // appear.
  EXPECT_EQ(bundle["account"].dump(), R"({"account_id":"42","bound":true,"device_uuid":"d-1","has_ios":true})");
  // The quotes are part of the search, because a bare r occurs in many of the bundle's words.
  EXPECT_EQ(bundle.dump().find("\"r\""), std::string::npos);  // the refresh token stays out
}

TEST(DiagnosticBundle, RecentLogsAreTheEightyNewestLines) {
  struct Case {
    int invalid_at;
    std::size_t want;
  } cases[] = {{0, 80}, {150, 79}, {100, 80}};
  for (const auto& c : cases) {
    World w;
    w.write_log(200, c.invalid_at);
    auto bundle = nlohmann::json::parse(w.bundle());
    const auto& logs = bundle["recent_logs"];
    ASSERT_EQ(logs.size(), c.want) << c.invalid_at;
    // The newest comes first, so the list runs from 200 down to 200 - 80 + 1 = 121.
    EXPECT_EQ(logs.front()["message"], "m200");
    EXPECT_EQ(logs.back()["message"], "m121");
    EXPECT_EQ(logs.front().dump(), R"({"level":"info","message":"m200","source":"hook","timestamp":"t"})");
  }
}

TEST(DiagnosticBundle, AccountNullWithoutManagerAndGeneratedAtFractions) {
  // Leaves out the account manager. The whole account is then null, unlike the signed-out case,
  // which gives an object with null fields.
  World w(true, false);
  // A whole second is printed without a fraction, while one extra millisecond gives three digits,
  // .001.
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{1'772'345'109'000, "2026-03-01T06:05:09+00:00"}, {1'772'345'109'001, "2026-03-01T06:05:09.001+00:00"}};
  for (const auto& c : cases) {
    w.clock.set_wall_ms(c.ms);
    auto bundle = nlohmann::json::parse(w.bundle());
    EXPECT_TRUE(bundle["account"].is_null());
    EXPECT_EQ(bundle["generated_at"], c.want);
  }
}

TEST(DiagnosticCommands, FailOnlyWithTheRuntimeStatusError) {
  // Leaves out the transport. The runtime status fails without it, and the bundle, which contains
  // that status, fails with the same text instead of giving a partial result.
  World w(false);
  EXPECT_EQ(w.call("copy_diagnostic_bundle"), "err:runtime link state is not initialized");
  EXPECT_EQ(w.call("current_runtime_status"), "err:runtime link state is not initialized");
}

TEST(DiagnosticCommands, RuntimeAndRelayStatusInDeclarationOrder) {
  World w;
  // The raw text is compared, so the key order counts: state comes first here, whereas the bundle
  // sorts the same fields by name.
  EXPECT_EQ(w.call("current_runtime_status"),
            R"({"state":"idle","tool":null,"detail":null,"source":"desktop","path":null,"cwd":null,"session_id":null,)"
            R"("ble_state":"disconnected","relay_state":"disconnected","active_transport":"none","ios_reachable":false,)"
            R"("reason":"no_ios_link","relay_endpoint":null,"relay_last_error":null,"relay_last_connected_at":null,)"
            R"("relay_last_disconnected_at":null,"relay_reconnect_attempts":0,"relay_last_redirect":null,)"
            R"("relay_lifecycle_reason":"account_unbound"})");
  // Holds the same relay facts as above, but without the relay_ prefix and without the lifecycle
  // reason.
  EXPECT_EQ(w.call("relay_status"),
            R"({"state":"disconnected","endpoint":null,"last_error":null,"last_connected_at":null,)"
            R"("last_disconnected_at":null,"reconnect_attempts":0,"last_redirect":null})");
}

TEST(DiagnosticCommands, OpenLogDirectoryWithTheRecordingOpener) {
  World w;
  auto opener = std::make_shared<platform::FakeFileOpener>();
  w.app.manage<platform::FileOpener>(opener);
  EXPECT_EQ(w.call("open_log_directory"), "null");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{w.app.data_dir().string()});
  // The opener's own failure text reaches the caller behind the command's prefix.
  opener->fail_with("No such file or directory");
  EXPECT_EQ(w.call("open_log_directory"), "err:open log directory: No such file or directory");
}

TEST(DiagnosticCommands, OpenLogDirectoryRunsXdgOpenWithoutAShell) {
  World w;
  test::StandInOpener opener("printf '%s|%s' \"$#\" \"$1\"\nexit 3");
  {
    ScopedPath path(opener.path_env());
    EXPECT_EQ(w.call("open_log_directory"), "null");  // exit code 3 is not looked at
  }
  EXPECT_EQ(opener.read_report(), "1|" + w.app.data_dir().string());

  test::TempDir empty;
  // This folder is empty, so xdg-open cannot be found. Failing to start is reported, unlike the
  // exit code.
  ScopedPath path(empty.str());
  EXPECT_EQ(w.call("open_log_directory"), "err:open log directory: No such file or directory");
}

TEST(DiagnosticCommands, TheOpenerInheritsNoDescriptorsBeyondTheStandardOnes) {
  World w;
  test::StandInOpener opener("ls /proc/$$/fd");
  // A descriptor without close-on-exec, as a listening socket may be.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int fd = ::fcntl(null_fd, F_DUPFD, 57);
  ::close(null_fd);
  ASSERT_GE(fd, 57);
  {
    ScopedPath path(opener.path_env());
    EXPECT_EQ(w.call("open_log_directory"), "null");
  }
  const std::string got = opener.read_report();
  ::close(fd);
  std::istringstream in(got);
  std::vector<int> fds;
  for (int n; in >> n;) fds.push_back(n);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 0) << got;
  // Standard output must be in the list, which shows that the listing worked; an empty report
  // would pass the check before this one.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), 1), 1) << got;
}

// A file manager that stays open (as xdg-open runs one on desktops it does not know) holds
// nothing of ours: the command answers while it runs, and the program is not its parent, so
// nothing waits for it at exit either.
TEST(DiagnosticCommands, OpenLogDirectoryAnswersWhileTheFileManagerStaysOpen) {
  World w;
  test::TempDir hold_dir;
  const fs::path hold = hold_dir.path() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // Tells its pid and parent, closes the report, then stays until the test lets it go.
  test::StandInOpener opener("echo $$ $PPID\nexec >&-\nread x < '" + hold.string() + "'");
  std::future<std::string> answer;
  {
    ScopedPath path(opener.path_env());
    answer = std::async(std::launch::async, [&] { return w.call("open_log_directory"); });
    std::istringstream report(opener.read_report());
    pid_t pid = 0, parent = 0;
    report >> pid >> parent;
    // Only bounds a failure; a passing run finds the answer there already or a moment later.
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_NE(parent, ::getpid());
    // Signal 0 delivers nothing; success only shows that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the stand-in is still open";
    // This has to come before the assertion on the answer. A failed ASSERT leaves the test, and
    // the future's destructor would then wait for a command that is still held up.
    const int release = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);  // its read ends: it exits
    ::close(release);
    ASSERT_TRUE(answered) << "open_log_directory waited for the file manager";
  }
  EXPECT_EQ(answer.get(), "null");
  EXPECT_TRUE(w.call("relay_status").starts_with(R"({"state":)"));
}
