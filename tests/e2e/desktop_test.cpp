// The desktop program under a private X server (Xvfb) and session bus, with a fake
// StatusNotifierWatcher for the tray. Every wait polls the X server or a pipe, with a bound.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "core/files.h"
#include "core/text.h"
#include "e2e/marked_events.h"
#include "fakes/child_process.h"
#include "fakes/fake_account_service.h"
#include "fakes/port_lock.h"
#include "fakes/private_tmux.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";
const std::string kProbe = std::string(NIMBET_BIN_DIR) + "/nimbet-x11-probe";
const std::string kWatcher = std::string(NIMBET_SOURCE_DIR) + "/tests/fakes/sni_watcher.py";
// Screenshots go to the build folder, one file per test process and X display, so that tests
// run at once from one build folder never read each other's; a failed test's last one stays.
std::string screenshot_path(const std::string& display) {
  return std::string(NIMBET_BIN_DIR) + "/../desktop-smoke-" + std::to_string(::getpid()) + "-" +
         display.substr(display.find(':') + 1) + ".png";
}
const std::string kHook = std::string(NIMBET_BIN_DIR) + "/nimbet-hook";

std::optional<std::string> find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// A private X server and session bus for one test, with the fake watcher on the bus unless
// the test asks for none.
class DesktopSession {
 public:
  explicit DesktopSession(bool with_watcher = true) {
    for (const char* t : {"Xvfb", "dbus-daemon", "xdotool", "xprop", "xwininfo", "import", "convert", "python3"}) {
      auto p = find_tool(t);
      if (!p) {
        missing_ = t;
        return;
      }
      tools_[t] = *p;
    }
    xvfb_ = std::make_unique<Child>(ChildOptions{
        .argv = {tools_["Xvfb"], "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}});
    auto display = xvfb_->wait_for_line("", 20s);
    if (!display) {
      missing_ = "a running Xvfb: " + xvfb_->err_so_far();
      return;
    }
    env_["DISPLAY"] = ":" + std::string(display->substr(0, display->find_first_of("\r\n")));
    shot_ = screenshot_path(env_["DISPLAY"]);
    bus_ = std::make_unique<Child>(ChildOptions{.argv = {tools_["dbus-daemon"], "--session", "--nofork", "--print-address"}});
    auto address = bus_->wait_for_line("unix:", 20s);
    if (!address) {
      missing_ = "a session bus: " + bus_->err_so_far();
      return;
    }
    env_["DBUS_SESSION_BUS_ADDRESS"] = address->substr(0, address->find_first_of("\r\n"));
    if (!with_watcher) return;
    watcher_ = std::make_unique<Child>(ChildOptions{.argv = {tools_["python3"], kWatcher, "watch"}, .env_set = env_});
    if (!watcher_->wait_for_line("watching", 20s)) missing_ = "the fake watcher: " + watcher_->err_so_far();
  }

  ~DesktopSession() {
    std::error_code ec;
    if (!shot_.empty() && !::testing::Test::HasFailure()) fs::remove(shot_, ec);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& missing() const { return missing_; }
  const std::string& screenshot() const { return shot_; }
  const std::map<std::string, std::string>& env() const { return env_; }

  ChildResult tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), tools_.contains(name) ? tools_[name] : name);
    return run({.argv = std::move(args), .env_set = env_}, 20s);
  }

  // Window ids of the top-level windows titled "Nimbet", by WM_WINDOW_ROLE.
  std::map<std::string, std::string> windows() {
    std::map<std::string, std::string> out;
    auto ids = tool("xdotool", {"search", "--name", "^Nimbet$"});
    std::istringstream in(ids.out);
    for (std::string id; in >> id;) {
      auto role = tool("xprop", {"-id", id, "WM_WINDOW_ROLE"});
      std::smatch m;
      if (std::regex_search(role.out, m, std::regex("\"([a-z]+)\""))) out[m[1]] = id;
    }
    return out;
  }

  std::optional<Geometry> geometry(const std::string& id) {
    auto r = tool("xwininfo", {"-id", id});
    if (r.exit_code != 0) return std::nullopt;
    auto field = [&](const char* name) {
      std::smatch m;
      std::regex_search(r.out, m, std::regex(std::string(name) + ":\\s+(-?[0-9]+)"));
      return m.empty() ? 0 : std::stoi(m[1]);
    };
    return Geometry{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"),
                    r.out.find("Map State: IsViewable") != std::string::npos};
  }

  bool viewable(const std::string& role) {
    auto id = windows()[role];
    if (id.empty()) return false;
    auto g = geometry(id);
    return g && g->viewable;
  }

  // How many colours a screenshot shows in the rectangle: one for a blank window, many once
  // a page with text and pictures has been drawn.
  int colours(const Geometry& g) {
    tool("import", {"-window", "root", shot_});
    const auto crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                      std::to_string(g.y);
    auto r = tool("convert", {shot_, "-crop", crop, "+repage", "-format", "%k", "info:"});
    return r.exit_code == 0 ? std::atoi(r.out.c_str()) : 0;
  }

  // Starts openbox, a window manager without a compositor; true once it manages the screen.
  bool start_window_manager(const fs::path& home) {
    auto openbox = find_tool("openbox");
    if (!openbox) return false;
    const auto rc = home / "openbox-rc.xml";
    std::ofstream(rc) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                         "<focus><focusNew>no</focusNew></focus></openbox_config>\n";
    auto env = env_;
    env["HOME"] = home.string();
    wm_ = std::make_unique<Child>(ChildOptions{.argv = {*openbox, "--sm-disable", "--config-file", rc.string()},
                                               .env_set = env});
    return poll_until([&] {
      return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
    });
  }

  // Starts tint2, a panel whose tray embeds icons the XEmbed way; true once its panel shows.
  bool start_tray(const fs::path& home) {
    auto tint2 = find_tool("tint2");
    if (!tint2) return false;
    auto env = env_;
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    tray_ = std::make_unique<Child>(ChildOptions{.argv = {*tint2}, .env_set = env});
    return poll_until([&] { return !tool("xdotool", {"search", "--onlyvisible", "--class", "tint2"}).out.empty(); });
  }

  // The visible windows of the program's own X class, or of one type of them ("POPUP_MENU").
  std::vector<std::string> program_windows(const std::string& type = "") {
    std::vector<std::string> out;
    std::istringstream in(tool("xdotool", {"search", "--onlyvisible", "--class", "nimbet"}).out);
    for (std::string id; in >> id;) {
      if (type.empty() ||
          tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).out.find("_NET_WM_WINDOW_TYPE_" + type) != std::string::npos) {
        out.push_back(id);
      }
    }
    return out;
  }

  // The screen's colour at each point, as "rrggbb", from one screenshot.
  std::vector<std::string> pixels(const std::vector<std::pair<int, int>>& points, const std::string& keep = "") {
    const auto shot = keep.empty() ? shot_ : keep;
    tool("import", {"-window", "root", shot});
    std::vector<std::string> out;
    for (auto [x, y] : points) {
      auto r = tool("convert", {shot, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "+repage",
                                "-format", "%[hex:u]", "info:"});
      out.push_back(nimbet::text::ascii_lower(r.out.substr(0, 6)));
    }
    return out;
  }

  // The brightest channel of each pixel of the rectangle, row by row, from one screenshot.
  std::vector<int> brightness(int x, int y, int width, int height) {
    tool("import", {"-window", "root", shot_});
    const auto crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                      std::to_string(y);
    auto r = tool("convert", {shot_, "-crop", crop, "+repage", "-depth", "8", "rgb:-"});
    std::vector<int> out;
    for (std::size_t i = 0; i + 2 < r.out.size(); i += 3) {
      out.push_back(std::max({static_cast<unsigned char>(r.out[i]), static_cast<unsigned char>(r.out[i + 1]),
                              static_cast<unsigned char>(r.out[i + 2])}));
    }
    return out;
  }

  // "BUS PATH" of the first item registered with the watcher.
  std::optional<std::pair<std::string, std::string>> tray_item() {
    auto line = watcher_->wait_for_line("registered ", 20s);
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string word, bus, path;
    in >> word >> bus >> path;
    return std::pair(bus, path);
  }

 private:
  std::string missing_, shot_;
  std::map<std::string, std::string> tools_, env_;
  std::unique_ptr<Child> xvfb_, bus_, watcher_, wm_, tray_;
};

// The web processes that `parent` started (WebKit names them in their command).
std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm"), stat(entry.path() / "stat");
    std::string command, line;
    std::getline(comm, command);
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the parent follows the last ')'.
    const auto close = line.rfind(')');
    if (!command.starts_with("WebKitWebProces") || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// Whether WebKit's helper process `pid` is past its start: its last argument names the socket
// on which it sends the program its process id, closed once sent. Ended before that, it takes
// the whole program down with it (WebKit aborts).
bool past_its_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string args(std::istreambuf_iterator<char>(in), {});
  while (!args.empty() && args.back() == '\0') args.pop_back();
  const auto fd = args.substr(args.rfind('\0') + 1);
  if (fd.empty() || fd.find_first_not_of("0123456789") != std::string::npos) return false;
  return fs::exists("/proc/" + std::to_string(pid)) && !fs::exists("/proc/" + std::to_string(pid) + "/fd/" + fd);
}

struct Folders {
  TempDir home, data, config, runtime, cwd;
  Folders() { ::chmod(runtime.path().c_str(), 0700); }
  ChildOptions options(const DesktopSession& session) const {
    ChildOptions o{.argv = {kNimbet},
                   .env_set = session.env(),
                   .env_unset = {"NT_SERVER_URL", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "GTK_THEME"},
                   .cwd = cwd.str(),
                   .keep_stdin_open = true};
    for (auto [k, v] : std::map<std::string, std::string>{{"HOME", home.str()},
                                                          {"XDG_DATA_HOME", data.str()},
                                                          {"XDG_CONFIG_HOME", config.str()},
                                                          {"XDG_RUNTIME_DIR", runtime.str()},
                                                          {"NT_LANG", "en"},
                                                          {"NT_DEBUG_LOG", ""},  // the start line tells it is up
                                                          {"NO_AT_BRIDGE", "1"},
                                                          {"GTK_A11Y", "none"},
                                                          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}) {
      o.env_set[k] = v;
    }
    return o;
  }
};

// What an earlier holder that died leaves behind.
void leave_stale_socket(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

TEST(DesktopProgram, WindowsTrayHandOverAndQuit) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  leave_stale_socket(f.runtime.path() / "cn.nimbet.desktop.sock");

  Child nimbet(f.options(session));
  ASSERT_TRUE(nimbet.wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet.out_so_far() << nimbet.err_so_far();

  // mini: placed and shown by the pet window's setup, above the others, out of the taskbar.
  ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); })) << nimbet.err_so_far();
  const auto mini = session.windows()["mini"];
  auto g = session.geometry(mini);
  EXPECT_EQ(std::tuple(g->x, g->y, g->width, g->height), std::tuple(1100, 340, 360, 280));
  const auto state = session.tool("xprop", {"-id", mini, "_NET_WM_STATE"}).out;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  const auto visible = session.tool("xdotool", {"search", "--onlyvisible", "--name", "^Nimbet$"}).out;
  EXPECT_NE(visible.find(mini), std::string::npos);
  EXPECT_NE(session.tool("xprop", {"-id", mini, "_NET_WM_ICON"}).out.find("Icon (32 x 32)"), std::string::npos);
  // The guard's files and the tray's icon live in the runtime folder.
  for (auto name : {"cn.nimbet.desktop.lock", "cn.nimbet.desktop.sock", "cn.nimbet.desktop-tray.png"}) {
    EXPECT_TRUE(fs::exists(f.runtime.path() / name)) << name;
  }

  // The tray is an item on the bus with the four items in order.
  auto item = session.tray_item();
  ASSERT_TRUE(item.has_value());
  auto labels = session.tool("python3", {kWatcher, "labels", item->first, item->second});
  EXPECT_EQ(nlohmann::json::parse(labels.out, nullptr, false),
            nlohmann::json({"Open Nimbet", "Show Desktop Pet", "Hide Desktop Pet", "Quit"}))
      << labels.out << labels.err;

  // A second start before the panel exists: it hands over and ends, nothing appears.
  auto second = run(f.options(session), 30s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(session.windows().contains("panel"));

  // open_panel through a call line: 960 × 600, centred on the 1280 × 1024 screen.
  nimbet.write_stdin("{\"id\":1,\"cmd\":\"open_panel\",\"args\":{}}\n");
  ASSERT_TRUE(nimbet.wait_for_line("{\"id\":1,\"ok\":null}", 30s)) << nimbet.out_so_far();
  ASSERT_TRUE(poll_until([&] { return session.viewable("panel"); }));
  const auto panel = session.windows()["panel"];
  g = session.geometry(panel);
  EXPECT_EQ(std::tuple(g->x, g->y, g->width, g->height), std::tuple(160, 212, 960, 600));

  // The page under nimbet://app/ rendered. A page that fails to load leaves the window blank
  // (WebKit's error page is not shown), so many colours mean the embedded page was drawn.
  EXPECT_TRUE(poll_until([&] { return session.colours(*g) > 20; }))
      << session.colours(*g) << " colours (screenshot: " << session.screenshot() << ")";

  // The window manager's close button hides the panel; the window lives on.
  ASSERT_EQ(session.tool(kProbe, {"close", panel}).exit_code, 0);
  ASSERT_TRUE(poll_until([&] {
    auto pg = session.geometry(panel);
    return pg && !pg->viewable;
  }));
  // Another start shows it again.
  second = run(f.options(session), 30s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(poll_until([&] { return session.viewable("panel"); }));
  EXPECT_EQ(session.windows()["panel"], panel);

  // Launch at login writes the autostart entry for this program.
  nimbet.write_stdin("{\"id\":2,\"cmd\":\"autostart_set\",\"args\":{\"enabled\":true}}\n");
  ASSERT_TRUE(nimbet.wait_for_line("{\"id\":2,\"ok\":null}", 30s)) << nimbet.out_so_far();
  std::ifstream entry(f.config.path() / "autostart" / "cn.nimbet.desktop.desktop");
  const std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(kNimbet).string() + "\"\n"), std::string::npos) << text;

  // The tray's items: hide the pet, then quit with exit code 0.
  ASSERT_EQ(session.tool("python3", {kWatcher, "click", item->first, item->second, "Hide Desktop Pet"}).exit_code, 0);
  EXPECT_TRUE(poll_until([&] { return !session.viewable("mini"); }));
  // The program ends inside the click, often before the bus call is answered.
  session.tool("python3", {kWatcher, "click", item->first, item->second, "Quit"});
  auto r = nimbet.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// GTK and GLib report a call in a wrong state as "<Domain>-CRITICAL" or "<Domain>-WARNING" on
// standard error: none at start or quit, whatever hosts the tray. Under tint2 (an XEmbed
// tray) the icon is embedded and its menu's "Quit" ends the program.
TEST(DesktopProgram, NoGtkCriticalOrWarningWithOrWithoutATrayHost) {
  for (const std::string tray : {"none", "status-notifier", "tint2"}) {
    SCOPED_TRACE(tray);
    Port7337Lock port_lock;
    DesktopSession session(tray == "status-notifier");
    if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
    Folders f;
    if (!session.start_window_manager(f.home.path())) GTEST_SKIP() << "no openbox";
    if (tray == "tint2" && !session.start_tray(f.home.path())) GTEST_SKIP() << "no tint2";
    Child nimbet(f.options(session));
    ASSERT_TRUE(nimbet.wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet.err_so_far();
    ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); })) << nimbet.err_so_far();
    if (tray == "tint2") {
      // The embedded icon: a small window of the program's class.
      std::string icon;
      ASSERT_TRUE(poll_until([&] {
        for (const auto& id : session.program_windows()) {
          auto g = session.geometry(id);
          if (g && g->viewable && g->width <= 64 && g->height <= 64) icon = id;
        }
        return !icon.empty();
      })) << nimbet.err_so_far();
      session.tool("xdotool", {"mousemove", "--window", icon, "5", "5", "click", "1"});
      ASSERT_TRUE(poll_until([&] { return !session.program_windows("POPUP_MENU").empty(); }, 10s));
      session.tool("xdotool", {"key", "Up", "Return"});  // the last item: Quit
    } else {
      nimbet.signal(SIGTERM);
    }
    const auto r = nimbet.wait(30s);
    EXPECT_EQ(r.exit_code, 0);
    for (const char* level : {"-CRITICAL", "-WARNING"}) EXPECT_EQ(r.err.find(level), std::string::npos) << r.err;
  }
}

// Sends one call line and returns its reply line.
std::string call_line(Child& nimbet, int id, const std::string& cmd, const std::string& args = "{}") {
  nimbet.write_stdin("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n");
  return nimbet.wait_for_line("{\"id\":" + std::to_string(id) + ",", 30s).value_or("no reply: " + nimbet.out_so_far());
}

std::string input_shape(DesktopSession& session, const std::string& id) {
  auto r = session.tool(kProbe, {"shape", id});
  return r.out.substr(0, r.out.find('\n'));
}

void stop(Child& nimbet) {
  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);
}

TEST(DesktopPetWindow, ClickThroughCursorPositionEnlargementAndHiding) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  const auto app_dir = f.data.path() / "com.nimbet.desktop";
  auto start = [&] {
    auto c = std::make_unique<Child>(f.options(session));
    EXPECT_TRUE(c->wait_for_line("nimbet 0.1.0 running", 30s)) << c->err_so_far();
    return c;
  };
  auto nimbet = start();
  ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); })) << nimbet->err_so_far();
  const auto mini = session.windows()["mini"];
  auto g = session.geometry(mini);
  EXPECT_EQ(std::tuple(g->x, g->y, g->width, g->height), std::tuple(1100, 340, 360, 280));

  // The pet page sends the rectangles of its elements: the pet, 96 × 104 at the bottom centre
  // (132, 168 in the window). Beside it the mouse passes through; over it the window takes it.
  EXPECT_EQ(call_line(*nimbet, 1, "set_pet_hit_rects", R"({"rects":[[0,0,40,40]]})"), R"({"id":1,"ok":null})");
  session.tool("xdotool", {"mousemove", "1110", "610"});
  EXPECT_TRUE(poll_until([&] { return input_shape(session, mini) == "0"; }, 10s)) << input_shape(session, mini);
  session.tool("xdotool", {"mousemove", "1280", "560"});
  EXPECT_TRUE(poll_until([&] { return input_shape(session, mini) == "1 0,0,360,280"; }, 10s))
      << input_shape(session, mini);
  session.tool("xdotool", {"mousemove", "1110", "610"});
  EXPECT_TRUE(poll_until([&] { return input_shape(session, mini) == "0"; }, 10s)) << input_shape(session, mini);

  session.tool("xdotool", {"mousemove", "300", "400"});
  EXPECT_EQ(call_line(*nimbet, 2, "get_global_mouse_position"), R"({"id":2,"ok":{"x":300.0,"y":400.0}})");

  EXPECT_EQ(call_line(*nimbet, 3, "save_pet_position", R"({"x":200,"y":150})"), R"({"id":3,"ok":null})");
  std::ifstream position(app_dir / "pet_position.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(position), {}), "{\n  \"x\": 200.0,\n  \"y\": 150.0\n}");
  stop(*nimbet);

  // The next start places the pet there; the menu's enlargement grows it upwards and back.
  nimbet = start();
  ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); }));
  const auto mini2 = session.windows()["mini"];
  // "x,y wxh" of the window as the X server has it, once it matches or when the wait ends.
  auto at = [&](int x, int y, int w, int h) {
    std::string seen = "no geometry";
    poll_until([&] {
      auto now = session.geometry(mini2);
      if (now) seen = std::to_string(now->x) + "," + std::to_string(now->y) + " " + std::to_string(now->width) + "x" +
                      std::to_string(now->height);
      return now && std::tuple(now->x, now->y, now->width, now->height) == std::tuple(x, y, w, h);
    });
    return seen;
  };
  EXPECT_EQ(at(200, 150, 360, 280), "200,150 360x280");
  EXPECT_EQ(call_line(*nimbet, 4, "pet_expand_for_menu", R"({"extraWidth":100,"extraHeight":40})"),
            R"({"id":4,"ok":null})");
  EXPECT_EQ(at(200, 110, 460, 320), "200,110 460x320");
  EXPECT_EQ(call_line(*nimbet, 5, "pet_restore_size"), R"({"id":5,"ok":null})");
  EXPECT_EQ(at(200, 150, 360, 280), "200,150 360x280");

  // Hidden by the settings, and still hidden after a restart.
  EXPECT_EQ(call_line(*nimbet, 6, "save_pet_settings",
                      R"({"bubbleLevel":"compact","showSourceBadge":true,"desktopPetHidden":true})"),
            R"({"id":6,"ok":null})");
  EXPECT_TRUE(poll_until([&] { return !session.viewable("mini"); }, 10s));
  stop(*nimbet);
  nimbet = start();
  EXPECT_EQ(call_line(*nimbet, 7, "get_pet_settings"),
            R"({"id":7,"ok":{"bubble_level":"compact","show_source_badge":true,"single_window_focus":true,"desktop_pet_hidden":true}})");
  EXPECT_FALSE(session.viewable("mini"));
  stop(*nimbet);
}

std::string bounding_shape(DesktopSession& session, const std::string& id) {
  auto r = session.tool(kProbe, {"bounding", id});
  return r.out.substr(0, r.out.find('\n'));
}

// The rectangles of a shape line "N x,y,w,h ...".
std::vector<std::array<int, 4>> shape_rects(const std::string& line) {
  std::vector<std::array<int, 4>> out;
  std::istringstream in(line);
  int n = 0;
  in >> n;
  for (std::string r; in >> r;) {
    std::array<int, 4> v{};
    if (std::sscanf(r.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4) out.push_back(v);
  }
  return out;
}

// The window manager's frame around window `id`: a reparenting one copies the window's shape
// onto its frame a moment after it changes, and until then the frame's old shape shows.
struct Frame {
  std::string id;  // empty: not framed
  int x = 0, y = 0;  // where the window sits in it
};

Frame frame_of(DesktopSession& session, const std::string& id) {
  static const std::regex parent_line(R"(Parent window id: (0x[0-9a-fA-F]+) \(has no name\))");
  static const std::regex relative_x(R"(Relative upper-left X:\s+(-?\d+))");
  static const std::regex relative_y(R"(Relative upper-left Y:\s+(-?\d+))");
  const auto tree = session.tool("xwininfo", {"-id", id, "-tree"}).out;
  std::smatch m, px, py;
  if (!std::regex_search(tree, m, parent_line)) return {};
  const auto info = session.tool("xwininfo", {"-id", id}).out;
  Frame f{m[1]};
  if (std::regex_search(info, px, relative_x)) f.x = std::stoi(px[1]);
  if (std::regex_search(info, py, relative_y)) f.y = std::stoi(py[1]);
  return f;
}

// The window's shape as the screen shows it; empty while its frame shows another.
std::vector<std::array<int, 4>> shown_shape(DesktopSession& session, const std::string& id, const Frame& frame) {
  auto own = shape_rects(bounding_shape(session, id));
  if (frame.id.empty()) return own;
  auto framed = shape_rects(bounding_shape(session, frame.id));
  for (auto& r : framed) {
    r[0] -= frame.x;
    r[1] -= frame.y;
  }
  return framed == own ? own : std::vector<std::array<int, 4>>{};
}

bool covers(const std::vector<std::array<int, 4>>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const auto& r) { return x >= r[0] && y >= r[1] && x < r[0] + r[2] && y < r[1] + r[3]; });
}

// The rectangles of a shape that lie above `top` (the bubble and its tail, above the pet).
std::vector<std::array<int, 4>> above(const std::vector<std::array<int, 4>>& rects, int top) {
  std::vector<std::array<int, 4>> out;
  for (const auto& r : rects) {
    if (r[1] + r[3] <= top) out.push_back(r);
  }
  return out;
}

// The pet's box, 96 x 104 at the bottom centre of the window, in window coordinates.
constexpr std::array<int, 4> kPetBox{132, 168, 96, 104};

// The program started on the openbox desktop, painted 336699, with its pet window placed at
// 400,300 and shown.
void start_placed_pet(DesktopSession& session, Folders& f, std::optional<Child>& nimbet) {
  ASSERT_EQ(session.tool(kProbe, {"paint-root", "336699"}).exit_code, 0);
  const auto app_dir = f.data.path() / "com.nimbet.desktop";
  fs::create_directories(app_dir);
  std::ofstream(app_dir / "pet_position.json") << R"({"x":400,"y":300})";
  nimbet.emplace(f.options(session));
  ASSERT_TRUE(nimbet->wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet->err_so_far();
  ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); })) << nimbet->err_so_far();
}

// An agent starts a tool: the pet works, and its bubble above it widens the window's shape.
void start_working(DesktopSession& session, Folders& f, Child& nimbet, const std::string& mini) {
  Child hook({.argv = {kHook, "--source", "claude"},
              .env_set = {{"HOME", f.home.str()}},
              .env_unset = {"NIMBET_SERVER"},
              .stdin_data = R"({"hook_event_name":"PreToolUse","session_id":"S1","tool_name":"Bash",)"
                            R"("tool_input":{"command":"make test"},"tool_use_id":"tu-1","cwd":"/tmp/w"})"});
  EXPECT_EQ(hook.wait(30s).exit_code, 0);
  ASSERT_TRUE(poll_until([&] { return !above(shape_rects(bounding_shape(session, mini)), kPetBox[1]).empty(); }))
      << bounding_shape(session, mini)
      << "\nthe hook's log: " << nimbet::files::read_file(f.home.path() / ".nimbet/hook.log").value_or("none")
      << "\nthe program's output: " << nimbet.out_so_far();
}

TEST(DesktopPetWindow, WithoutACompositorTheDesktopShowsAroundWhatThePageDraws) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  if (!session.start_window_manager(f.home.path())) GTEST_SKIP() << "no openbox";
  const std::string desktop = "336699";
  std::optional<Child> started;
  ASSERT_NO_FATAL_FAILURE(start_placed_pet(session, f, started));
  Child& nimbet = *started;
  const auto mini = session.windows()["mini"];
  const auto g = *session.geometry(mini);
  ASSERT_EQ(std::tuple(g.width, g.height), std::tuple(360, 280));

  // Only the pet is drawn, as its own pixels: the shape lies inside its box and follows its
  // outline, not the box.
  const auto inside_box = [](const std::vector<std::array<int, 4>>& rects) {
    return !rects.empty() && std::all_of(rects.begin(), rects.end(), [](const auto& r) {
      return r[0] >= kPetBox[0] && r[1] >= kPetBox[1] && r[0] + r[2] <= kPetBox[0] + kPetBox[2] &&
             r[1] + r[3] <= kPetBox[1] + kPetBox[3];
    });
  };
  ASSERT_TRUE(poll_until([&] {
    const auto rects = shape_rects(bounding_shape(session, mini));
    return inside_box(rects) && rects.size() > 1;
  })) << bounding_shape(session, mini);
  const std::vector<std::pair<int, int>> corners{
      {g.x + 1, g.y + 1}, {g.x + 358, g.y + 1}, {g.x + 1, g.y + 278}, {g.x + 358, g.y + 278}};
  const std::pair<int, int> pet{g.x + 180, g.y + 222};  // the pet's centre
  EXPECT_EQ(session.pixels(corners), std::vector<std::string>(4, desktop));
  EXPECT_TRUE(poll_until([&] {
    auto p = session.pixels({pet})[0];
    return p != desktop && p != "000000";
  }, 10s)) << session.pixels({pet})[0];
  // A point of the box just outside the pet's outline (next to a pixel of the shape) shows the
  // desktop, taken while the shape stays the same frame around the read.
  int outside_seen = 0;
  const auto frame = frame_of(session, mini);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (outside_seen < 3 && std::chrono::steady_clock::now() < give_up) {
    const auto before = shown_shape(session, mini, frame);
    if (before.empty()) continue;  // the window manager has not caught up with a new frame
    std::optional<std::pair<int, int>> edge;
    for (int y = kPetBox[1]; y < kPetBox[1] + kPetBox[3] && !edge; ++y) {
      for (int x = kPetBox[0]; x < kPetBox[0] + kPetBox[2] && !edge; ++x) {
        if (!covers(before, x, y) && (covers(before, x + 1, y) || covers(before, x - 1, y))) edge = std::pair{x, y};
      }
    }
    ASSERT_TRUE(edge) << "no point of the box lies outside the shape: " << bounding_shape(session, mini);
    const auto seen = session.pixels({{g.x + edge->first, g.y + edge->second}})[0];
    if (shown_shape(session, mini, frame) != before) continue;  // a new frame came between
    // Under load the screen may still show a moment-old frame of the pet there; what must never
    // show around the outline is the page's backdrop.
    if (seen != desktop && seen != "000000") continue;
    EXPECT_EQ(seen, desktop) << edge->first << "," << edge->second << " outside " << bounding_shape(session, mini);
    ++outside_seen;
  }
  EXPECT_EQ(outside_seen, 3);
  // Input keeps its rules: over the pet the window takes the mouse.
  session.tool("xdotool", {"mousemove", std::to_string(pet.first), std::to_string(pet.second)});
  EXPECT_TRUE(poll_until([&] { return input_shape(session, mini) == "1 0,0,360,280"; }, 10s))
      << input_shape(session, mini);

  // The idle pet as it shows (the brightest channel of each pixel of its rectangle), over a
  // few of its frames: one frame alone may lie inside every working frame.
  std::vector<int> idle(96 * 104, 0);
  for (int shot = 0; shot < 4; ++shot) {
    const auto frame = session.brightness(g.x + 132, g.y + 168, 96, 104);
    ASSERT_EQ(frame.size(), idle.size());
    for (std::size_t i = 0; i < idle.size(); ++i) idle[i] = std::max(idle[i], frame[i]);
    std::this_thread::sleep_for(200ms);
  }

  // An agent starts working: the bubble appears above the pet and the shape grows with it.
  ASSERT_NO_FATAL_FAILURE(start_working(session, f, nimbet, mini));
  const auto grown = above(shape_rects(bounding_shape(session, mini)), kPetBox[1]);
  // The bubble's glow reaches faintly into the pet's box: the window takes the pet there, not
  // the glow (no row of the box whole; the pet is narrower than its box).
  for (int read = 0; read < 5; ++read) {
    for (const auto& r : shape_rects(bounding_shape(session, mini))) {
      if (r[1] >= kPetBox[1] && r[1] < kPetBox[1] + kPetBox[3]) {
        EXPECT_LT(r[2], kPetBox[2]) << "a whole row of the pet's box: " << bounding_shape(session, mini);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // The bubble, its tail down to the pet, lies above the pet and shows there; its rounded
  // corners are cut: the shape's top row is narrower than the bubble.
  int left = 360, right = 0, top = 280, bottom = 0;
  for (const auto& r : grown) {
    left = std::min(left, r[0]);
    right = std::max(right, r[0] + r[2]);
    top = std::min(top, r[1]);
    bottom = std::max(bottom, r[1] + r[3]);
  }
  EXPECT_FALSE(covers(grown, left, top));
  EXPECT_TRUE(covers(grown, (left + right) / 2, top));
  const std::pair<int, int> bubble{g.x + (left + right) / 2, g.y + (top + bottom) / 2};
  EXPECT_TRUE(poll_until([&] { return session.pixels({bubble})[0] != desktop; }, 10s));
  EXPECT_TRUE(poll_until([&] { return session.pixels({{g.x + left, g.y + top}})[0] == desktop; }, 10s));
  // The pet changed from its idle frames to its working ones, in the same paint as the bubble:
  // each repaint replaces what the window showed, so pixels only the idle frame lit are dark
  // or, outside the working frame's outline, the desktop, at once (painted over, they keep the
  // idle frame until something exposes the window).
  const int desktop_brightness = 0x99;
  std::size_t cleared = 0;
  EXPECT_TRUE(poll_until([&] {
    const auto working = session.brightness(g.x + 132, g.y + 168, 96, 104);
    cleared = 0;
    for (std::size_t i = 0; i < working.size() && i < idle.size(); ++i) {
      cleared += idle[i] > 80 && (working[i] < 16 || working[i] == desktop_brightness);
    }
    return cleared >= 40;
  }, 2s)) << cleared << " pixels of the idle frame went dark";
  auto seen = session.pixels({corners[0], corners[1], corners[2], corners[3]},
                        std::string(NIMBET_BIN_DIR) + "/../desktop-pet-no-compositor.png");
  EXPECT_EQ(seen, std::vector<std::string>(4, desktop));

  // A compositing manager starts and stops. GL is drawn in software here (no render node), so
  // the page keeps drawing without GL, which lays each update over the last: the window stays
  // shaped to what is drawn either way.
  Child compositor({.argv = {kProbe, "cm-owner"}, .env_set = session.env(), .keep_stdin_open = true});
  ASSERT_TRUE(compositor.wait_for_line("owning", 10s)) << compositor.err_so_far();
  ASSERT_TRUE(nimbet.wait_for_line("the screen is now composited", 10s)) << nimbet.out_so_far();
  auto composited = shape_rects(bounding_shape(session, mini));
  EXPECT_EQ(above(composited, kPetBox[1]), grown) << bounding_shape(session, mini);
  EXPECT_GT(composited.size(), grown.size());
  compositor.close_stdin();
  EXPECT_EQ(compositor.wait(10s).exit_code, 0);
  ASSERT_TRUE(nimbet.wait_for_line("the screen is no longer composited", 10s)) << nimbet.out_so_far();
  EXPECT_EQ(above(shape_rects(bounding_shape(session, mini)), kPetBox[1]), grown) << bounding_shape(session, mini);
  stop(nimbet);
}

// The one web process of both windows ends (a crash, the memory killer): the pet and the panel
// load their pages again, and until the pet's is back its last shape neither shows nor takes a
// click. A page that keeps ending is loaded a few times only, then the log says so.
// Without a compositor the window is cut to the pet's pixels frame by frame, and its clear
// pixels (and a window manager's frame around it) show black. Read right as each change of the
// window's shape is heard and just after, the pet's box shows the pet and the desktop, never
// black (the pet's sheet has no opaque pure black pixel): idle, then working with its bubble.
TEST(DesktopPetWindow, AFrameChangeNeverShowsBlackAroundThePet) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  if (!session.start_window_manager(f.home.path())) GTEST_SKIP() << "no openbox";
  std::optional<Child> started;
  ASSERT_NO_FATAL_FAILURE(start_placed_pet(session, f, started));
  Child& nimbet = *started;
  const auto mini = session.windows()["mini"];
  const auto g = *session.geometry(mini);
  // The window follows the sprite's frames once the pet is drawn.
  ASSERT_TRUE(poll_until([&] { return shape_rects(bounding_shape(session, mini)).size() > 1; }))
      << bounding_shape(session, mini);
  // Frame changes are watched once the pet has been drawn clean for a moment: the way from the
  // page's first paint to the sprite is not a frame change. A pet never drawn clean is the
  // watch's to show.
  const std::vector<std::string> box{std::to_string(g.x + kPetBox[0]), std::to_string(g.y + kPetBox[1]),
                                     std::to_string(kPetBox[2]), std::to_string(kPetBox[3])};
  (void)poll_until(
      [&] {
        auto read = session.tool(kProbe, {"sample", box[0], box[1], box[2], box[3], "15", "300"}).out;
        return read.find(" black 0 ") != std::string::npos;
      },
      10s);

  const auto black_reads = [&](const char* when) {
    Child watch({.argv = {kProbe, "watch-shape", mini, box[0], box[1], box[2], box[3], "30"},
                 .env_set = session.env()});
    EXPECT_TRUE(watch.wait_for_line("watching", 10s)) << watch.err_so_far();
    watch.wait(60s);
    std::istringstream lines(watch.out_so_far());
    int changes = 0;
    std::vector<std::string> black;
    for (std::string line; std::getline(lines, line);) {
      if (line == "watching") continue;
      ++changes;
      if (!line.ends_with(" 0")) black.push_back(line);
    }
    EXPECT_EQ(changes, 30) << when << ": " << watch.err_so_far();
    std::string shown;
    for (const auto& line : black) shown += "\n  " + line;
    EXPECT_TRUE(black.empty()) << when << ": " << black.size() << " of " << changes
                               << " shape changes (\"WxH black pixels\") showed black:" << shown;
  };
  black_reads("idle");

  ASSERT_NO_FATAL_FAILURE(start_working(session, f, nimbet, mini));
  black_reads("working");
  stop(nimbet);
}

TEST(DesktopPetWindow, AnEndedWebProcessIsStartedAgainAFewTimes) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  if (!session.start_window_manager(f.home.path())) GTEST_SKIP() << "no openbox";
  const std::string desktop = "336699";
  const auto app_dir = f.data.path() / "com.nimbet.desktop";
  std::optional<Child> started;
  ASSERT_NO_FATAL_FAILURE(start_placed_pet(session, f, started));
  Child& nimbet = *started;
  const auto mini = session.windows()["mini"];
  const auto g = *session.geometry(mini);
  const std::pair<int, int> pet{g.x + 180, g.y + 222};  // the pet's centre
  // The window is shaped to the pet alone: its box, or its outline inside the box.
  auto pet_drawn = [&] {
    const auto rects = shape_rects(bounding_shape(session, mini));
    if (rects.empty() || !covers(rects, 180, 222)) return false;
    for (const auto& r : rects) {
      if (r[0] < 132 || r[1] < 168 || r[0] + r[2] > 132 + 96 || r[1] + r[3] > 168 + 104) return false;
    }
    const auto p = session.pixels({pet})[0];
    return p != desktop && p != "000000";
  };
  ASSERT_TRUE(poll_until(pet_drawn)) << bounding_shape(session, mini);
  EXPECT_EQ(call_line(nimbet, 1, "open_panel"), R"({"id":1,"ok":null})");
  ASSERT_TRUE(poll_until([&] { return session.viewable("panel"); }));
  const auto panel = session.windows()["panel"];
  ASSERT_TRUE(poll_until([&] { return session.colours(*session.geometry(panel)) > 20; }));

  // Ends the web process once a new one runs the pet's page again (WebKit aborts the program
  // when a web process it is still starting ends). The pet window's bounding shape is emptied
  // (a watch of its shape hears it), not only the shape that takes the mouse.
  // Whether the program has given up the window's page (a few ends in a row, or one before it
  // had loaded).
  auto gave_up = [&](const std::string& label) {
    return std::regex_search(nimbet.out_so_far(),
                             std::regex("error desktop::gtk: the web process of window " + label +
                                        " ended \\(it crashed\\) ([0-9]+ times in a row|before its page had loaded)"));
  };
  // Each kill waits until every page not given up is back (each may come back in a process of
  // its own, at its own pace), then ends them all.
  std::set<pid_t> ended;
  auto end_web_process = [&] {
    std::vector<pid_t> web;
    const bool pet_page = !gave_up("mini");
    if (!poll_until([&] {
          if (pet_page && !pet_drawn()) return false;
          if (!gave_up("panel") && session.colours(*session.geometry(panel)) <= 20) return false;
          web.clear();
          for (pid_t pid : web_processes(nimbet.pid())) {
            if (!ended.contains(pid)) web.push_back(pid);
          }
          return !web.empty();
        })) {
      return false;
    }
    std::optional<Child> watch;
    if (pet_page) {
      watch.emplace(ChildOptions{.argv = {kProbe, "watch-shape", mini, "0", "0", "1", "1", "1000"}, .env_set = session.env()});
      EXPECT_TRUE(watch->wait_for_line("watching", 10s)) << watch->err_so_far();
    }
    for (pid_t pid : web) {
      ::kill(pid, SIGKILL);
      ended.insert(pid);
    }
    if (watch) {
      EXPECT_TRUE(watch->wait_for_line("0x0 ", 30s)) << "the bounding shape went through " << watch->out_so_far();
    }
    return true;
  };
  ASSERT_TRUE(end_web_process());
  // Both pages come back: the pet is drawn where it was, and the panel's page answers: a move
  // of its window reaches it, and it saves the new place through the program.
  EXPECT_TRUE(poll_until(pet_drawn)) << bounding_shape(session, mini) << " " << session.pixels({pet})[0];
  EXPECT_TRUE(poll_until([&] { return session.colours(*session.geometry(panel)) > 20; }));
  fs::remove(app_dir / "panel_geometry.json");
  // A move reaches only a page that has loaded, and the page saves once the window has rested
  // 500 ms: the moves are a second apart until one is saved.
  int x = 100;
  EXPECT_TRUE(poll_until([&] {
    session.tool("xdotool", {"windowmove", panel, std::to_string(x += 10), "100"});
    std::this_thread::sleep_for(1s);
    return fs::exists(app_dir / "panel_geometry.json");
  }));

  // A page that keeps ending is loaded a few times only; then the log says so, and the pet
  // window lets every click through.
  // (A page whose process ended before it had loaded is given up at once.)
  for (int round = 0; round < 10 && !(gave_up("mini") && gave_up("panel")); ++round) {
    ASSERT_TRUE(end_web_process()) << nimbet.out_so_far() << nimbet.err_so_far();
    // The pages load in a new web process, or the program gives up.
    poll_until([&] {
      if (gave_up("mini") && gave_up("panel")) return true;
      auto web = web_processes(nimbet.pid());
      return std::any_of(web.begin(), web.end(), [&](pid_t pid) { return !ended.contains(pid); });
    });
  }
  ASSERT_TRUE(gave_up("mini") && gave_up("panel")) << nimbet.out_so_far() << nimbet.err_so_far();
  EXPECT_TRUE(poll_until([&] { return web_processes(nimbet.pid()).empty(); }));
  // Nothing of the pet stays: the window neither shows nor takes the mouse. The panel shows no
  // dead page, only its bare background.
  EXPECT_TRUE(poll_until([&] { return bounding_shape(session, mini) == "0"; })) << bounding_shape(session, mini);
  EXPECT_TRUE(poll_until([&] { return input_shape(session, mini) == "0"; })) << input_shape(session, mini);
  EXPECT_EQ(session.colours(*session.geometry(panel)), 1);
  stop(nimbet);
}

// A web process that ends before its page has loaded (here held still once started, then
// ended) is not started again: WebKit aborts the whole program when a process ends while it is
// still being started, and one that ended this early would likely do so again. The window
// gives up at once and says so. A page that had loaded is loaded again.
TEST(DesktopPetWindow, APageWhoseProcessEndsBeforeItLoadedIsNotLoadedAgain) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  if (!session.start_window_manager(f.home.path())) GTEST_SKIP() << "no openbox";
  Child nimbet(f.options(session));
  ASSERT_TRUE(nimbet.wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet.err_so_far();
  ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); })) << nimbet.err_so_far();
  const auto mini = session.windows()["mini"];
  // The pet's page has loaded: it has said what it draws.
  ASSERT_TRUE(poll_until([&] { return covers(shape_rects(bounding_shape(session, mini)), 180, 222); }))
      << bounding_shape(session, mini);
  const auto first = web_processes(nimbet.pid());
  ASSERT_EQ(first.size(), 1u);

  ::kill(first[0], SIGKILL);
  EXPECT_TRUE(nimbet.wait_for_line("the web process of window mini ended (it crashed); loading its page again", 30s))
      << nimbet.out_so_far();
  std::vector<pid_t> second;
  ASSERT_TRUE(poll_until([&] {
    second = web_processes(nimbet.pid());
    std::erase(second, first[0]);
    return !second.empty();
  })) << nimbet.out_so_far();
  // Held still once past its start, it never loads the page (which would shape the window).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!past_its_start(second[0]) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ::kill(second[0], SIGSTOP);
  ::kill(second[0], SIGKILL);
  EXPECT_TRUE(nimbet.wait_for_line("the web process of window mini ended (it crashed) before its page had loaded", 30s))
      << nimbet.out_so_far();
  EXPECT_EQ(nimbet.out_so_far().find("window mini ended (it crashed); loading its page again in 500 ms"),
            std::string::npos)
      << nimbet.out_so_far();
  EXPECT_TRUE(poll_until([&] { return web_processes(nimbet.pid()).empty(); })) << nimbet.out_so_far();
  EXPECT_EQ(bounding_shape(session, mini), "0");
  stop(nimbet);
}

TEST(DesktopPetWindow, ScaleFactorTwoDoublesPhysicalPixels) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  const auto app_dir = f.data.path() / "com.nimbet.desktop";
  fs::create_directories(app_dir);
  std::ofstream(app_dir / "pet_position.json") << R"({"x":100,"y":100})";
  auto options = f.options(session);
  options.env_set["GDK_SCALE"] = "2";
  Child nimbet(options);
  ASSERT_TRUE(nimbet.wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet.err_so_far();
  ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); }));
  const auto mini = session.windows()["mini"];
  auto g = session.geometry(mini);
  EXPECT_EQ(std::tuple(g->x, g->y, g->width, g->height), std::tuple(200, 200, 720, 560));
  EXPECT_EQ(call_line(nimbet, 1, "pet_expand_for_menu", R"({"extraWidth":100,"extraHeight":40})"), R"({"id":1,"ok":null})");
  EXPECT_TRUE(poll_until([&] {
    auto now = session.geometry(mini);
    return now && std::tuple(now->x, now->y, now->width, now->height) == std::tuple(200, 120, 920, 640);
  }, 10s));
  session.tool("xdotool", {"mousemove", "300", "400"});
  EXPECT_EQ(call_line(nimbet, 2, "get_global_mouse_position"), R"({"id":2,"ok":{"x":150.0,"y":200.0}})");
  stop(nimbet);
}

TEST(DesktopProgram, ASetupErrorEndsItAndSigtermEndsItCleanly) {
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Folders f;
  const auto app_dir = f.data.path() / "com.nimbet.desktop";
  fs::create_directories(app_dir);
  std::ofstream(app_dir / "stats.db") << "just some text\n";
  auto failed = run(f.options(session), 30s);
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("Failed to setup app: Failed to open stats database: "), std::string::npos) << failed.err;

  fs::remove(app_dir / "stats.db");
  Child nimbet(f.options(session));
  ASSERT_TRUE(nimbet.wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet.err_so_far();
  nimbet.signal(SIGTERM);
  auto r = nimbet.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The guard went with it: the next start is a first start again.
  Child again(f.options(session));
  EXPECT_TRUE(again.wait_for_line("nimbet 0.1.0 running", 30s)) << again.err_so_far();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(30s).exit_code, 0);
}

// Without NT_DEBUG_LOG the desktop program writes no diagnostic line: the prompts, replies,
// transcripts and tool inputs of hook events reach neither output stream nor any file but the
// session history and the activity log. With it, the request flow is traced on standard output.
TEST(DesktopProgram, ConversationTextStaysOutOfTheConsoleUnlessAskedFor) {
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  for (const bool debug : {false, true}) {
    Port7337Lock port_lock;
    Folders f;
    auto options = f.options(session);
    if (!debug) {
      options.env_set.erase("NT_DEBUG_LOG");
      options.env_unset.push_back("NT_DEBUG_LOG");
    }
    Child nimbet(options);
    ASSERT_TRUE(poll_until([&] { return session.viewable("mini"); })) << nimbet.err_so_far();
    ASSERT_EQ(send_marked_events(f.home.path(), f.cwd.path()), "");
    nimbet.signal(SIGTERM);
    const auto r = nimbet.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto app_dir = f.data.path() / "com.nimbet.desktop";
    if (!debug) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find(kMarker), std::string::npos) << r.err;
      for (const auto& name : files_with_marker(app_dir)) {
        EXPECT_TRUE(name.starts_with("history/") || name.starts_with("app.log")) << name;
      }
      EXPECT_FALSE(fs::exists(app_dir / "logs"));
    } else {
      EXPECT_NE(r.out.find("[CHAIN] post_state: event=Stop"), std::string::npos) << r.out;
      const std::string file = nimbet::files::read_file(app_dir / "logs" / "nimbet.log").value_or("");
      EXPECT_NE(file.find(std::string("last_assistant_message=Some(\"the reply says ") + kMarker), std::string::npos) << file;
    }
  }
}

// Focusing a terminal as a new user meets it: openbox manages the screen, an agent runs through
// nimbet-run in one xterm, another xterm is in front; focus_terminal brings the agent's xterm
// to the front, found through the process chain that nimbet-run reported.
TEST(DesktopFocus, FocusTerminalRaisesTheAgentsXtermUnderOpenbox) {
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xterm", "/usr/bin/tmux"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
  }
  Port7337Lock port_lock;
  DesktopSession session;
  if (!session.missing().empty()) GTEST_SKIP() << "no " << session.missing();
  Child openbox({.argv = {"/usr/bin/openbox", "--sm-disable"}, .env_set = session.env()});
  // The window manager is up once it names itself on the root window.
  ASSERT_TRUE(poll_until([&] {
    return session.tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
  })) << openbox.err_so_far();
  auto active_pid = [&] {
    auto r = session.tool("xdotool", {"getactivewindow", "getwindowpid"});
    return r.exit_code == 0 ? std::atoi(r.out.c_str()) : -1;
  };

  PrivateTmux tmux;
  Folders f;
  TempDir bin;
  // A Claude stand-in: its hook event, through the real hook program, names its tmux session;
  // then it stays.
  std::ofstream(bin.path() / "claude") << "#!/bin/sh\n"
                                       << "echo '{\"hook_event_name\":\"SessionStart\",\"session_id\":\"X1\",\"cwd\":\""
                                       << f.cwd.str() << "\"}' | '" << NIMBET_BIN_DIR << "/nimbet-hook' --source claude-code\n"
                                       << "exec sleep 600\n";
  fs::permissions(bin.path() / "claude", fs::perms::owner_all);
  auto options = f.options(session);
  for (auto& [k, v] : tmux.env()) options.env_set[k] = v;
  options.env_unset.insert(options.env_unset.end(), {"TMUX", "TMUX_PANE"});
  Child nimbet(options);
  ASSERT_TRUE(nimbet.wait_for_line("nimbet 0.1.0 running", 30s)) << nimbet.err_so_far();

  auto term_env = session.env();
  for (auto& [k, v] : tmux.env()) term_env[k] = v;
  term_env["HOME"] = f.home.str();
  term_env["PATH"] = bin.str() + ":/usr/bin:/bin";
  Child agent_term({.argv = {"/usr/bin/xterm", "-T", "agent", "-e", std::string(NIMBET_BIN_DIR) + "/nimbet-run", "claude"},
                    .env_set = term_env,
                    .env_unset = {"TMUX", "TMUX_PANE", "NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                    .cwd = f.cwd.str()});
  ASSERT_TRUE(nimbet.wait_for_line("[state_engine] applied launcher terminal meta session=X1", 30s))
      << nimbet.out_so_far();
  // The session knows its terminal by name, though the hook's events carry no pid.
  const auto listed = call_line(nimbet, 1, "list_active_terminals");
  EXPECT_NE(listed.find(R"("terminal_app":"xterm")"), std::string::npos) << listed;

  Child other_term({.argv = {"/usr/bin/xterm", "-T", "other", "-e", "/bin/sleep", "600"}, .env_set = session.env()});
  ASSERT_TRUE(poll_until([&] { return active_pid() == other_term.pid(); })) << active_pid();

  EXPECT_EQ(call_line(nimbet, 2, "focus_terminal"), R"({"id":2,"ok":null})") << nimbet.out_so_far();
  EXPECT_TRUE(poll_until([&] { return active_pid() == agent_term.pid(); }, 10s))
      << "active " << active_pid() << ", agent's xterm " << agent_term.pid();
  stop(nimbet);
}

TEST(DesktopProgram, WithoutADisplayItSaysSoAndFails) {
  Folders f;
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":4711")}) {
    ChildOptions o{.argv = {kNimbet},
                   .env_set = {{"HOME", f.home.str()}, {"XDG_RUNTIME_DIR", f.runtime.str()},
                               {"XDG_DATA_HOME", f.data.str()}},
                   .env_unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                   .cwd = f.cwd.str()};
    if (display) o.env_set["DISPLAY"] = *display;
    auto r = run(o, 30s);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(display ? "cannot open the X display \":4711\"" : "DISPLAY is not set"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(f.data.path() / "com.nimbet.desktop"));  // nothing was set up
  }
}

TEST(HeadlessProgram, VersionAndUpdateCheckAgainstTheAccountService) {
  auto version = run({.argv = {kNimbet, "--version"}});
  EXPECT_EQ(version.out, "nimbet 0.1.0\n");

  Port7337Lock port_lock;
  Folders f;
  FakeAccountService service;
  service.script("GET", "/app/latest-version",
                 Answer::json(200, R"({"latest_version":" v0.1.1 ","release_notes":"Faster."})"));
  ChildOptions o{.argv = {kNimbet, "--headless"},
                 .env_set = {{"HOME", f.home.str()}, {"XDG_DATA_HOME", f.data.str()}, {"NT_SERVER_URL", service.base_url()}},
                 .env_unset = {"NT_DEBUG_LOG", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                               "all_proxy", "ALL_PROXY"},
                 .cwd = f.cwd.str(),
                 .keep_stdin_open = true};
  Child nimbet(o);
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)", 30s)) << nimbet.err_so_far();
  nimbet.write_stdin("{\"id\":1,\"cmd\":\"check_app_update\",\"args\":{}}\n");
  auto reply = nimbet.wait_for_line("{\"id\":1,", 30s);
  ASSERT_TRUE(reply.has_value()) << nimbet.out_so_far();
  EXPECT_EQ(nlohmann::json::parse(*reply)["ok"],
            (nlohmann::json{{"current_version", "0.1.0"},
                            {"latest_version", "v0.1.1"},
                            {"download_url", nimbet::app::kSiteRootUrl},
                            {"release_notes", "Faster."},
                            {"update_available", true}}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/app/latest-version?platform=linux_desktop");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_FALSE(requests[0].header("Cookie").has_value());
  // No window, so no panel under --headless.
  nimbet.write_stdin("{\"id\":2,\"cmd\":\"open_panel\",\"args\":{}}\n");
  EXPECT_TRUE(nimbet.wait_for_line("{\"id\":2,\"error\":\"open panel: there are no windows", 30s)) << nimbet.out_so_far();
  // Neither is there a pet window; its settings are still written and announced.
  EXPECT_EQ(call_line(nimbet, 3, "pet_expand_for_menu", R"({"extraWidth":1,"extraHeight":1})"),
            R"({"id":3,"error":"mini window not found"})");
  EXPECT_EQ(call_line(nimbet, 4, "save_pet_settings",
                      R"({"bubbleLevel":"detailed","showSourceBadge":false,"desktopPetHidden":true})"),
            R"({"id":4,"ok":null})");
  EXPECT_TRUE(nimbet.wait_for_line(R"({"event":"settings:desktop-pet-hidden","payload":true})", 30s))
      << nimbet.out_so_far();
  std::ifstream settings(f.data.path() / "com.nimbet.desktop" / "pet_settings.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}),
            "{\n  \"bubble_level\": \"detailed\",\n  \"show_source_badge\": false,\n  \"single_window_focus\": true,\n"
            "  \"desktop_pet_hidden\": true\n}");
  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);
}

}  // namespace
