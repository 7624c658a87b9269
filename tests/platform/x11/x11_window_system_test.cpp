// The X11 window system against a real X server (Xvfb) with an EWMH window manager (openbox),
// and test windows opened by a tiny X client in processes of their own; plus the owner-pid rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <xcb/xcb.h>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "platform/x11/window_owner.h"
#include "platform/x11/x11_window_system.h"
#include "tmux/windows_window_focus.h"

using namespace nimbet;
using namespace nimbet::test;
using platform::x11::ServerClientPid;
using platform::x11::window_owner_pid;

// Each row gives the server's answer, the pid the window claims, the machine it names, and the
// expected owner, with 0 for unknown. A server that answers has the last word: 4242 beats the
// claim of 77, and an answer without a pid gives 0 even though the machine matches. The claim
// counts only when the server could not answer and the machine equals this host.
TEST(WindowOwnerPid, TheServerKnowsBetterThanTheClaim) {
  struct Case {
    const char* name;
    ServerClientPid server;
    std::optional<uint32_t> claimed;
    std::optional<std::string> machine;
    uint32_t want;
  } cases[] = {
      {"server pid", {true, 4242}, 77, "here", 4242},
      {"server has no pid for a remote client", {true, std::nullopt}, 77, "here", 0},
      {"no X-Resource, claim from this host", {false, std::nullopt}, 77, "here", 77},
      {"no X-Resource, claim from another host", {false, std::nullopt}, 77, "otherhost", 0},
      {"no X-Resource, no machine", {false, std::nullopt}, 77, std::nullopt, 0},
      {"no X-Resource, no claim", {false, std::nullopt}, std::nullopt, "here", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(window_owner_pid(c.server, c.claimed, c.machine, "here"), c.want) << c.name;
  EXPECT_EQ(window_owner_pid({false, std::nullopt}, 77, "", ""), 0u);  // an unknown host name matches nothing
}

namespace {

// The windows come from a separate program, so their owner's pid differs from the test's own,
// which the owner checks rely on.
const std::string kTestWindow = std::string(NIMBET_BIN_DIR) + "/nimbet_x11_test_window";

// Returns the first existing path in the order listed, or the bare name when none of the three
// directories has the program.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    auto p = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(p)) return p.string();
  }
  return name;
}

// Polls a condition of a real peer (a server or window manager settling), bounded.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // A steady clock keeps the limit right when the wall clock is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ok();
}

// An Xvfb on a display number it picks itself.
struct Xvfb {
  std::unique_ptr<Child> server;
  std::string display;
  Xvfb() {
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output, so test runs side by side do not fight over one number.
    server = std::make_unique<Child>(ChildOptions{
        .argv = {find_program("Xvfb"), "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}});
    // Without a line the display stays empty, which callers check before they connect. Line
    // endings are cut off, so "99\n" ends as ":99".
    if (auto line = server->wait_for_line("")) display = ":" + *line;
    while (!display.empty() && (display.back() == '\n' || display.back() == '\r')) display.pop_back();
  }
};

// Records a failure but returns null instead of stopping the test, because a gtest ASSERT cannot
// be used in a function that returns a value. The caller must check the pointer.
std::shared_ptr<platform::WindowSystem> connect(const std::string& display) {
  auto ws = platform::x11::connect_window_system(display);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error());
  return ws ? *ws : nullptr;
}

// The test client's windows, in the order it opened them.
struct Client {
  std::unique_ptr<Child> child;
  std::vector<int64_t> windows;
  Client(const std::string& display, std::vector<std::string> args) {
    // Skips the leading options to find where the title and class pairs begin; --claim-pid takes a
    // value and so fills two places.
    std::size_t options = 0;
    while (options < args.size() && args[options].starts_with("--")) options += args[options] == "--claim-pid" ? 2 : 1;
    // For {"--claim-pid", "123", "beta proj", "NimbetB"} this is (4 - 2) / 2 = 1 window. It must
    // be worked out before the program path goes in front, which would hide the options.
    const std::size_t count = (args.size() - options) / 2;
    args.insert(args.begin(), kTestWindow);
    child = std::make_unique<Child>(ChildOptions{.argv = args, .env_set = {{"DISPLAY", display}}});
    // The result is not checked here: after the time limit the list may be short, so each test
    // checks the size or reads with at().
    eventually([&] {
      const std::string out = child->out_so_far();
      // Each poll reads the whole output again, so the list starts empty or earlier windows would
      // be counted twice.
      windows.clear();
      // An id is taken only once a newline follows it; otherwise a half-written "12" of "1234"
      // could pass for a whole id. The step of 7 is the length of "window ".
      for (std::size_t pos = 0; (pos = out.find("window ", pos)) != std::string::npos; pos += 7)
        if (out.find('\n', pos) != std::string::npos) windows.push_back(std::stoll(out.substr(pos + 7)));
      return windows.size() >= count;
    });
  }
  uint32_t pid() const { return static_cast<uint32_t>(child->pid()); }
};

// One server, window manager and connection serve all tests of the suite, so windows and focus are
// shared state. Each test therefore checks its own windows by id and does not count what is on the
// desktop.
class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ASSERT_FALSE(xvfb_->display.empty()) << xvfb_->server->err_so_far();
    home_ = new TempDir();
    // New windows do not take the focus: only the test's raises move it.
    const auto rc = home_->path() / "rc.xml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openbox starts and reads it.
    std::ofstream(rc) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                         "<focus><focusNew>no</focusNew><followMouse>no</followMouse></focus></openbox_config>\n";
    // HOME points into the temporary directory, which keeps the user's own openbox settings out of
    // the test.
    wm_ = new Child({.argv = {find_program("openbox"), "--sm-disable", "--config-file", rc.string()},
                     .env_set = {{"DISPLAY", xvfb_->display}, {"HOME", home_->str()}}});
    auto ws = platform::x11::connect_window_system(xvfb_->display);
    ASSERT_TRUE(ws) << ws.error();
    windows_ = new std::shared_ptr<platform::WindowSystem>(*ws);
    // Listing fails until a window manager publishes its client list, so the first success shows
    // that openbox has taken over the display.
    ASSERT_TRUE(eventually([] { return bool((*windows_)->list_windows()); })) << wm_->err_so_far();
  }
  static void TearDownTestSuite() {
    // Undone in reverse: the connection goes before the window manager, and both before the server
    // they talk to. After a setup that stopped early the remaining pointers are null, and deleting
    // those does nothing.
    delete windows_;
    delete wm_;
    delete home_;
    delete xvfb_;
  }

  platform::WindowSystem& ws() { return **windows_; }
  const std::string& display() { return xvfb_->display; }
  // Waits because the window manager adds a new window to its list some time after the client
  // reports it.
  bool listed(int64_t w) { return eventually([&] { return ws().is_listed(w); }); }

  static Xvfb* xvfb_;
  static TempDir* home_;
  static Child* wm_;
  static std::shared_ptr<platform::WindowSystem>* windows_;
};

Xvfb* X11Desktop::xvfb_ = nullptr;
TempDir* X11Desktop::home_ = nullptr;
Child* X11Desktop::wm_ = nullptr;
std::shared_ptr<platform::WindowSystem>* X11Desktop::windows_ = nullptr;

// The window manager answers in its own time: each gap between the checks is stretched so a
// loaded machine still sees the raise land.
tmux::Sleeper real_sleep() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d * 8); };
}

}  // namespace

TEST_F(X11Desktop, ListsWindowsWithTitlesClassesAndTheServersPids) {
  Client a(display(), {"naïve ✓ alpha", "NimbetA", "dialog", "NimbetA"});
  Client b(display(), {"--claim-pid", std::to_string(::getpid()), "beta proj", "NimbetB"});
  ASSERT_EQ(a.windows.size(), 2u) << a.child->err_so_far();
  ASSERT_EQ(b.windows.size(), 1u) << b.child->err_so_far();
  // Waits for every window first, since the details below are read once, without polling.
  for (int64_t w : {a.windows[0], a.windows[1], b.windows[0]}) ASSERT_TRUE(listed(w)) << w;

  auto list = ws().list_windows();
  ASSERT_TRUE(list);
  auto d = ws().details(a.windows[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "naïve ✓ alpha");
  EXPECT_EQ(d->class_name, "NimbetA");
  EXPECT_EQ(d->owner_pid, a.pid());
  EXPECT_FALSE(d->owned);
  // The window claims the test's pid; the server names the client's own.
  d = ws().details(b.windows[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "beta proj");
  EXPECT_EQ(d->owner_pid, b.pid());
  // X ids leave their top three bits clear, so 0x7fffffff cannot name a window. Asking for it
  // gives an empty result and not a crash.
  EXPECT_FALSE(ws().details(0x7fffffff));
  EXPECT_FALSE(ws().is_listed(0x7fffffff));
}

TEST_F(X11Desktop, RaisesByPidAndHintAndSeesItInFront) {
  Client a(display(), {"alpha shell", "NimbetA"});
  Client b(display(), {"beta proj", "NimbetB", "beta other", "NimbetB"});
  ASSERT_EQ(b.windows.size(), 2u);
  ASSERT_TRUE(listed(a.windows[0]) && listed(b.windows[0]) && listed(b.windows[1]));

  // One cache for all three calls: the last one depends on what the first stored.
  tmux::FocusWindowCache cache;
  // Both of b's windows have the same pid, so the title hint must choose between them. "Proj"
  // finds "beta proj" whatever the case and is reported in lower case; the 0 in front of the real
  // pid does not spoil the match.
  auto r = tmux::focus_process_window(ws(), cache, real_sleep(), "claude|S", std::nullopt, {0, b.pid()}, {"Proj"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->confirmed) << r->detail;
  EXPECT_EQ(r->detail, "pid + title hint \"proj\"; hwnd=" + std::to_string(b.windows[0]) + "; foreground_confirmed=true");
  EXPECT_EQ(r->pid, b.pid());
  // Asks the window system again, so the test does not rest on the result's own confirmed flag.
  EXPECT_EQ(ws().active_window(), b.windows[0]);
  auto fg = ws().current();
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->handle, b.windows[0]);
  EXPECT_TRUE(fg->visible);
  EXPECT_EQ(fg->title, "beta proj");
  EXPECT_EQ(fg->owner_pid, b.pid());

  // Uses another key, so the entry for "claude|S" stays in the cache, and moves the focus to a, so
  // the cached raise below has something to change.
  r = tmux::focus_process_window(ws(), cache, real_sleep(), "codex|T", std::nullopt, {a.pid()}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->confirmed);
  EXPECT_EQ(ws().active_window(), a.windows[0]);
  // The cached window of the first key comes back without any pid.
  r = tmux::focus_process_window(ws(), cache, real_sleep(), "claude|S", std::nullopt, {}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->detail, "cached-window; hwnd=" + std::to_string(b.windows[0]) + "; foreground_confirmed=true");
}

TEST_F(X11Desktop, RestoresAnIconifiedWindowBeforeRaisingIt) {
  Client c(display(), {"iconic one", "NimbetC"});
  Client other(display(), {"in front", "NimbetD"});
  // at() throws if the client opened no window in time, which fails the test instead of reading
  // past the end.
  const int64_t w = c.windows.at(0);
  ASSERT_TRUE(listed(w) && listed(other.windows.at(0)));

  // Ask the window manager to iconify it (ICCCM WM_CHANGE_STATE, IconicState), again until it
  // has: a window manager still settling a new window may pass over the first request.
  int screen = 0;
  // A connection of the test's own, apart from the one under test. xcb_connect does not return
  // null on failure, so the error must be asked for.
  xcb_connection_t* x = xcb_connect(display().c_str(), &screen);
  ASSERT_FALSE(xcb_connection_has_error(x));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  // 15 is the length of the name, which xcb takes without a terminator. The reply belongs to the
  // caller and is freed once the atom is copied into the event.
  auto* atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, 15, "WM_CHANGE_STATE"), nullptr);
  ASSERT_TRUE(atom);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  // Names the window to iconify; the event itself is sent to the root window.
  ev.window = static_cast<xcb_window_t>(w);
  ev.type = atom->atom;
  ev.data.data32[0] = 3;
  std::free(atom);
  const bool iconified = eventually([&] {
    // These two masks on the root window are how a client message reaches the window manager,
    // which has asked for substructure redirection there.
    xcb_send_event(x, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    // xcb buffers requests, so without the flush the message might not leave before the wait
    // below.
    xcb_flush(x);
    // Gives each request 200 ms before sending another; the outer limit of ten seconds allows
    // about fifty tries.
    return eventually([&] { return ws().is_minimized(w); }, std::chrono::milliseconds(200));
  });
  // Closed before the assertion, which would otherwise leave the test with the connection open.
  xcb_disconnect(x);
  ASSERT_TRUE(iconified);
  EXPECT_TRUE(ws().is_listed(w));  // a minimised window stays listed

  tmux::FocusWindowCache cache;
  auto r = tmux::focus_process_window(ws(), cache, real_sleep(), "k", std::nullopt, {c.pid()}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->confirmed) << r->detail;
  EXPECT_TRUE(eventually([&] { return !ws().is_minimized(w); }));
  EXPECT_EQ(ws().active_window(), w);
}

// Uses a server of its own, as the shared one has a window manager. Connecting still works there;
// only the operations that need a window manager fail, each with its own message.
TEST(X11WithoutWindowManager, NoListAndNoRaise) {
  Xvfb bare;
  ASSERT_FALSE(bare.display.empty());
  auto ws = connect(bare.display);
  ASSERT_TRUE(ws);
  auto list = ws->list_windows();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "the window manager publishes no _NET_CLIENT_LIST");
  auto raised = ws->activate(1);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), "the window manager does not support _NET_ACTIVE_WINDOW");
  EXPECT_FALSE(ws->active_window());
  EXPECT_FALSE(ws->current());

  tmux::FocusWindowCache cache;
  // The listing error comes back with a prefix saying which step failed, and the search ends
  // there.
  auto r = tmux::focus_process_window(*ws, cache, real_sleep(), "k", std::nullopt, {1}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listing the X11 windows: the window manager publishes no _NET_CLIENT_LIST");

  auto missing = platform::x11::connect_window_system(":64999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open X display \":64999\"");
}
