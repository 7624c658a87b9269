/*
 * Answers whether agent processes are alive, runs short commands with a time limit, and installs
 * or removes the `nimbet` launcher and a starter tmux configuration in the user's home. Install,
 * uninstall and status share one path: launcher_home picks the home, classify_cli_target judges
 * the file there by its content, and that verdict decides what may be written, deleted or
 * reported. Lookups of the WSL facts go through `cached`, which holds a lock per fact. Programs
 * are run through run_wsl, which blocks the caller until they exit or reach their limit.
 */
#include "tmux/wsl_integration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <system_error>

#include "app/app_config.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

// The lock is dropped while the process table is asked, so a slow probe does not hold up callers
// with other pids. Two callers may then probe the same pid at once, and the later answer simply
// replaces the earlier one. An answer stored at 10.0 s is reused at 14.9 s and asked afresh at
// 15.0 s, so a process that has just exited can still be reported alive for that long.
bool WslLiveness::wsl_pid_alive(uint32_t pid) {
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(pid); it != cache_.end() && clock_.mono() - it->second.second < kWslPidAliveCache)
      return it->second.first;
  }
  const bool alive = processes_.exists(pid);
  std::lock_guard lk(mu_);
  cache_[pid] = {alive, clock_.mono()};
  return alive;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstalled = "已安装到 ~/.local/bin/nimbet，在终端里用 `nimbet run <tool>` 启动";

// Looks at the name itself without following links, so a dangling link counts as an entry. A name
// that cannot be examined counts as missing; create_new_file still refuses to replace whatever is
// there.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

constexpr std::string_view kDesktopAnswersRun =
    "~/.local/bin/nimbet 就是 Nimbet 桌面程序，它本身就能在终端里运行 `nimbet run <tool>`，无需再安装";
constexpr std::string_view kLinkAnswersRun =
    "~/.local/bin/nimbet 是一个链接，它指向的程序已能在终端里运行 `nimbet run <tool>`，无需再安装";

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink && !ec;
}

// The two kinds with which `nimbet run` works. Status and install both decide through this test,
// so they agree on what needs no installing.
bool runs_launcher(CliTarget kind) { return kind == CliTarget::Launcher || kind == CliTarget::DesktopWithRun; }

// Every executable file `name` in the absolute folders of `search_path`, in search order.
std::vector<fs::path> all_on_search_path(std::string_view search_path, std::string_view name) {
  std::vector<fs::path> out;
  while (!search_path.empty()) {
    const auto colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    // Consumes one entry per turn; with no colon left the rest becomes empty and ends the loop.
    // For "/usr/bin::bin:/opt/x" the folders tried are /usr/bin and /opt/x, as the empty and the
    // relative entry are skipped.
    search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    // An empty or relative entry names the terminal's current folder: nothing to judge here.
    if (folder.empty() || folder.front() != '/') continue;
    fs::path p = fs::path(std::string(folder)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) out.push_back(std::move(p));
  }
  return out;
}

// Which of `needles` occur in the file, read in pieces (a desktop program is tens of MiB); none
// when it cannot be read.
std::optional<std::vector<bool>> marks_in(const fs::path& path, std::initializer_list<std::string_view> needles) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  size_t overlap = 0;
  // The longest needle sets how many bytes are carried from one piece to the next, enough for a
  // needle of any listed length to be completed.
  for (auto n : needles) overlap = std::max(overlap, n.size());
  std::vector<bool> found(needles.size(), false);
  std::string window;
  std::vector<char> piece(1 << 20);
  while (in) {
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // reports its bytes. They are searched before `while (in)` ends the loop.
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    window.append(piece.data(), static_cast<size_t>(n));
    size_t i = 0;
    for (auto needle : needles) {
      if (!found[i] && window.find(needle) != std::string::npos) found[i] = true;
      ++i;
    }
    // A needle that straddles two pieces is found in the next window.
    if (window.size() > overlap) window.erase(0, window.size() - overlap);
  }
  // Reaching the end of the file does not set bad(), so only a real read error discards the marks
  // found so far.
  if (in.bad()) return std::nullopt;
  return found;
}

// Writes `data` to a new file at `path`, never over an entry that exists or appears meanwhile:
// a temporary file in the same folder is linked into place, which fails when the name is taken.
Status create_new_file(const fs::path& path, std::string_view data) {
  // The temporary name lies in the target's own folder because a hard link cannot cross file
  // systems.
  std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(errno_text(errno));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the loop continues from `done`; an interrupted
    // call is repeated without advancing.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink, either of which may overwrite it and hide the real
      // cause.
      const int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return fail(errno_text(e));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  // The data is flushed before the file gets its final name, so a failed flush leaves no file
  // under that name.
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  if (!synced) {
    ::unlink(tmpl.c_str());
    return fail(errno_text(sync_errno));
  }
  // link gives the finished file its second name and fails if that name exists, where a rename
  // would replace it. The temporary name is removed either way, leaving just the final one on
  // success.
  const int rc = ::link(tmpl.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) return fail(errno_text(link_errno));
  return {};
}

}  // namespace

platform::ProcessOutcome run_blocking(platform::ProcessRunner& runner, platform::ProcessRequest request) {
  asio::io_context io;
  std::optional<platform::ProcessOutcome> outcome;
  // The coroutine captures this function's locals by reference. That holds because io.run()
  // returns only once the work is done. An exception from the runner is dropped by `detached`,
  // leaving `outcome` empty for the check below.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome = co_await runner.run(std::move(request)); }, asio::detached);
  io.run();
  if (!outcome) return platform::ProcessOutcome::spawn_failed("the run ended without an outcome");
  return std::move(*outcome);
}

std::optional<WslRun> run_wsl(platform::ProcessRunner& runner, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  if (args.empty()) return std::nullopt;
  auto outcome = run_blocking(runner, {args.front(), {args.begin() + 1, args.end()}, limit});
  // A program that ran and exited non-zero still yields a WslRun, with success false; only one
  // that did not exit by itself gives none. Callers that need success must test both.
  if (outcome.kind != platform::ProcessOutcome::Kind::Exited) return std::nullopt;
  return WslRun{std::move(outcome.out), outcome.success()};
}

WslIntegration::WslIntegration(Options options) : o_(std::move(options)) {}

template <class Lookup>
std::optional<std::string> WslIntegration::cached(Cache& cache, Lookup lookup) {
  // Held across the lookup: concurrent callers wait for the one attempt.
  std::lock_guard lk(cache.mu);
  if (cache.value) return cache.value;
  // The time is taken before the lookup, so the pause counts from its start: a lookup begun at 100
  // s that fails at 104 s may be tried again from 130 s.
  const auto now = o_.clock.mono();
  if (cache.failed_at && now - *cache.failed_at < kWslLookupRetry) return std::nullopt;
  // An empty string is treated as a failed lookup, so it is never kept as the value and starts the
  // retry pause.
  if (auto v = lookup(); v && !v->empty()) {
    cache.value = std::move(*v);
    cache.failed_at.reset();
    return cache.value;
  }
  cache.failed_at = now;
  return std::nullopt;
}

std::optional<fs::path> WslIntegration::wsl_home() {
  auto v = cached(home_, [this]() -> std::optional<std::string> {
    auto home = o_.facts->wsl_home();
    if (!home) return std::nullopt;
    return home->string();
  });
  if (!v) return std::nullopt;
  return fs::path(*v);
}

std::optional<std::string> WslIntegration::wsl_distro_name() {
  return cached(distro_, [this] { return o_.facts->wsl_distro_name(); });
}

std::optional<fs::path> WslIntegration::launcher_home() {
  // Once a distribution is named there is no falling back: if its home is unknown the result is
  // empty, and the callers report that rather than work in the user's own home.
  if (wsl_distro_name()) return wsl_home();
  if (auto profile = o_.folders->profile(); profile && !profile->empty()) return profile;
  return o_.folders->account_home();
}

std::optional<std::string> process_search_path() {
  const char* v = std::getenv("PATH");
  if (!v) return std::nullopt;
  return std::string(v);
}

// An unreadable program path becomes an empty one, which classify_cli_target takes as "skip the
// comparison with the running program".
fs::path WslIntegration::self_path() const {
  auto self = o_.executable->path();
  return self ? *self : fs::path();
}

std::vector<fs::path> WslIntegration::nimbets_on_path() {
  // Inside a WSL the search path is that distribution's, not ours.
  if (wsl_distro_name() || !o_.search_path) return {};
  const auto search_path = o_.search_path();
  if (!search_path) return {};
  return all_on_search_path(*search_path, "nimbet");
}

CliInstallStatus WslIntegration::cli_install_status() {
  CliInstallStatus s;
  auto home = launcher_home();
  // Without a home, nothing further is examined: every field keeps its default, tmux and xclip
  // included.
  if (!home) return s;
  const auto self = self_path();
  const auto copy = *home / ".local/bin/nimbet";
  const auto kind = classify_cli_target(copy, self);
  s.installed = runs_launcher(kind);
  // A link to a launcher makes `nimbet run` work but is not removable, matching the refusal in
  // uninstall_cli_from_path.
  s.removable = kind == CliTarget::Launcher && !is_link(copy);
  if (!s.installed) {
    // What a terminal runs: a system-wide install answers as well as a copy of our own.
    const auto on_path = nimbets_on_path();
    // Only the first match counts, since that is the one a shell would run; a launcher further
    // down the path is hidden by it.
    s.installed = !on_path.empty() && runs_launcher(classify_cli_target(on_path.front(), self));
  }
  // This probe and the xclip one run one after the other, each with the default 4 s limit, so two
  // hanging programs can hold the caller for about 8 s.
  auto tmux = run_wsl(*o_.runner, {"tmux", "-V"});
  s.tmux_available = tmux && tmux->success;
  s.tmux_conf_exists = entry_exists(*home / ".tmux.conf");
  auto xclip = run_wsl(*o_.runner, {"xclip", "-version"});
  s.xclip_available = xclip && xclip->success;
  return s;
}

std::optional<fs::path> find_launcher_build(const fs::path& dir) {
  // The folder order outranks the exact name: a suffixed build directly in `dir` is chosen before
  // a plain nimbet-run in dir/binaries. A folder that is missing or cannot be listed is passed
  // over.
  for (const auto& folder : {dir, dir / "binaries", dir / "resources"}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / "nimbet-run", ec)) return folder / "nimbet-run";
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      // Accepts a name such as nimbet-run-x86_64-linux and skips nimbet-run-linux.d.
      if (!name.starts_with("nimbet-run") || name.find("linux") == std::string::npos || name.ends_with(".d")) continue;
      if (entry.is_regular_file(ec)) return entry.path();
    }
  }
  return std::nullopt;
}

CliTarget classify_cli_target(const fs::path& target, const fs::path& self) {
  std::error_code ec;
  const auto st = fs::symlink_status(target, ec);
  // Tested before `ec`, because a missing name can set the error code too and must come out as
  // Absent, not Other. A dangling link is not Absent: it exists as an entry, and fails at
  // canonical below.
  if (st.type() == fs::file_type::not_found) return CliTarget::Absent;
  if (ec) return CliTarget::Other;  // unreadable: not ours to judge, nor to touch
  const auto answers_run = [](const fs::path& program) {
    auto dir = program.parent_path();
    return !dir.empty() && find_launcher_build(dir).has_value();
  };
  // Comparing file identity recognises the running program under another path or through a link,
  // and spares reading its content.
  if (!self.empty() && fs::equivalent(target, self, ec) && !ec) {
    return answers_run(self) ? CliTarget::DesktopWithRun : CliTarget::Desktop;
  }
  // A link is what it leads to; a desktop program looks for its launcher beside its own file.
  const auto file = fs::canonical(target, ec);
  if (ec || !fs::is_regular_file(file, ec) || ec) return CliTarget::Other;
  const auto found = marks_in(file, {kLauncherMark, app::kAppIdentifier, kHandOverMark});
  if (!found) return CliTarget::Other;
  // The application identifier is tested before the launcher mark, so a file that carries both is
  // a desktop program and is neither overwritten nor deleted. The indexes follow the order of the
  // needles passed to marks_in.
  if ((*found)[1]) return (*found)[2] && answers_run(file) ? CliTarget::DesktopWithRun : CliTarget::Desktop;
  return (*found)[0] ? CliTarget::Launcher : CliTarget::Other;
}

Result<fs::path> launcher_build_beside(const platform::ExecutablePath& executable) {
  auto exe = executable.path();
  if (!exe) return fail(exe.error());
  const auto dir = exe->parent_path();
  if (dir.empty()) return fail("cannot resolve executable directory");
  auto source = find_launcher_build(dir);
  if (!source) return fail("程序目录中缺少 nimbet-run（安装命令行工具需要它）");
  std::error_code ec;
  auto absolute = fs::absolute(*source, ec);
  return ec ? *source : absolute;
}

Result<std::string> WslIntegration::install_cli_to_path() {
  // The build is located before anything else, so without one the call fails even where `nimbet
  // run` already works.
  auto source = launcher_build();
  if (!source) return fail(source.error());
  auto home = launcher_home();
  if (!home) return fail("无法定位 HOME 目录");
  const auto bin = *home / ".local" / "bin";
  const auto target = bin / "nimbet";
  const auto self = self_path();
  const auto kind = classify_cli_target(target, self);
  // Links are settled before the switch because classify_cli_target follows them: a link to a
  // launcher would come back as Launcher, and the copy below would replace the link.
  if (is_link(target)) {
    if (runs_launcher(kind)) return std::string(kLinkAnswersRun);
    return fail("~/.local/bin/nimbet 是一个链接，未改动");
  }
  switch (kind) {
    case CliTarget::Absent: {
      // A terminal may find `nimbet` elsewhere already; a copy would stand in front of it.
      const auto on_path = nimbets_on_path();
      if (!on_path.empty() && runs_launcher(classify_cli_target(on_path.front(), self))) {
        return "PATH 上的 " + on_path.front().string() + " 已能在终端里运行 `nimbet run <tool>`，无需再安装";
      }
      // Looks past the first match, since a copy could hide a desktop program anywhere on the
      // path. With an unrelated `nimbet` first and a desktop program second, the install is still
      // refused; with unrelated ones alone it goes ahead.
      for (const auto& program : on_path) {
        const auto found = classify_cli_target(program, self);
        if (found == CliTarget::Desktop) {
          return fail("PATH 上的 " + program.string() +
                      " 是 Nimbet 桌面程序，~/.local/bin/nimbet 会挡在它前面，未安装；它不能运行 `nimbet run`，请先更新它");
        }
        if (found == CliTarget::DesktopWithRun) {
          return fail("PATH 上的 " + program.string() + " 是 Nimbet 桌面程序，~/.local/bin/nimbet 会挡在它前面，未安装");
        }
      }
      break;
    }
    // An existing launcher copy is overwritten, so installing again is how it is brought up to the
    // current build. The search path is not consulted in this case.
    case CliTarget::Launcher:
      break;
    case CliTarget::DesktopWithRun:
      return std::string(kDesktopAnswersRun);
    case CliTarget::Desktop:
      return fail("~/.local/bin/nimbet 是 Nimbet 桌面程序，未改动；它不能运行 `nimbet run`，请先更新它");
    case CliTarget::Other:
      return fail("~/.local/bin/nimbet 已存在且不是 nimbet-run 的副本，未改动");
  }
  // Reached only for an absent target or an old launcher copy. The folder is created after all the
  // refusals, so a refused install leaves nothing behind.
  if (auto st = files::ensure_dir(bin); !st) return fail("创建 ~/.local/bin 失败：" + st.error());
  auto bytes = files::read_file(*source);
  if (!bytes) return fail("复制到 ~/.local/bin 失败：" + bytes.error());
  // Renamed over the old copy: a launcher that is running keeps its own file.
  files::AtomicWrite write{.mode = fs::perms(0755)};
  if (auto st = files::write_atomic(target, *bytes, write); !st) return fail("复制到 ~/.local/bin 失败：" + st.error());
  if (::access(target.c_str(), X_OK) != 0) {
    return fail("已复制但设置可执行权限失败，请手动 chmod +x ~/.local/bin/nimbet");
  }
  return std::string(kInstalled);
}

Result<std::string> WslIntegration::uninstall_cli_from_path() {
  auto home = launcher_home();
  if (!home) return std::string("命令行工具未安装");
  const auto target = *home / ".local/bin/nimbet";
  // Must come before the classification, which would report a link to a launcher as Launcher and
  // let the link be deleted.
  if (is_link(target)) return fail("~/.local/bin/nimbet 是一个链接，不是命令行工具的副本，未删除");
  switch (classify_cli_target(target, self_path())) {
    case CliTarget::Absent:
      return std::string("命令行工具未安装");
    case CliTarget::Launcher:
      break;
    case CliTarget::DesktopWithRun:
    case CliTarget::Desktop:
      return fail("~/.local/bin/nimbet 是 Nimbet 桌面程序本身，不是命令行工具的副本，未删除");
    case CliTarget::Other:
      return fail("~/.local/bin/nimbet 不是 nimbet-run 的副本，未删除");
  }
  std::error_code ec;
  // A file that vanished since the check is no error for remove, so the call still reports
  // success.
  fs::remove(target, ec);
  if (ec) return fail("删除失败：" + ec.message());
  return std::string("已从 ~/.local/bin 卸载 nimbet");
}

std::string managed_tmux_conf() {
  // The title line shows the session name and the last part of the pane's folder: session "work"
  // in /home/u/app gives "work app".
  static constexpr const char* kLines[] = {
      "# >>> nimbet tmux (managed) >>>",
      "# 开启鼠标支持，可以用鼠标滚轮滚动",
      "set -g mouse on",
      "setw -g mode-keys vi",
      "",
      "# 把会话名和当前目录推到终端窗口标题——桌面端\"返回终端\"按标题定位窗口/标签",
      "# （对 GNOME Terminal 这类单进程多标签的终端是唯一可靠的定位方式）。",
      "set -g set-titles on",
      "set -g set-titles-string \"#S #{b:pane_current_path}\"",
      "",
      "# 复制到系统剪贴板：y 或 Ctrl-y 都行。开启鼠标后，拖动选择由 tmux 接管（进入",
      "# copy-mode）；vi 默认的 y 只把选中内容存进 tmux 自己的缓冲区，到别处粘不到，",
      "# 所以这里把 y / Ctrl-y 都改成 copy-pipe 到 xclip -selection clipboard（同时写入 tmux 缓冲区与",
      "# 系统剪贴板）。两个 copy 模式表都绑上。",
      "bind-key -T copy-mode-vi y send -X copy-pipe-and-cancel \"xclip -selection clipboard\"",
      "bind-key -T copy-mode-vi C-y send -X copy-pipe-and-cancel \"xclip -selection clipboard\"",
      "bind-key -T copy-mode y send -X copy-pipe-and-cancel \"xclip -selection clipboard\"",
      "bind-key -T copy-mode C-y send -X copy-pipe-and-cancel \"xclip -selection clipboard\"",
      "# <<< nimbet tmux (managed) <<<",
  };
  std::string out;
  for (const char* line : kLines) {
    out += line;
    out += '\n';
  }
  return out;
}

Result<std::string> WslIntegration::apply_tmux_config() {
  auto home = launcher_home();
  if (!home) return fail("无法定位 HOME 目录");
  const auto conf = *home / ".tmux.conf";
  // This check gives the friendly answer in the usual case. A file that appears after it is still
  // kept, as create_new_file then fails instead of replacing it.
  if (entry_exists(conf)) return fail("检测到你已有 ~/.tmux.conf，未做任何改动 —— tmux 配置交由你自行管理。");
  if (auto st = create_new_file(conf, managed_tmux_conf()); !st) {
    return fail("写入 " + conf.string() + " 失败：" + st.error());
  }
  // Loading the file is a bonus: if tmux is absent, fails or times out, the file stays and the
  // reply says it applies from the next start.
  auto loaded = run_wsl(*o_.runner, {"tmux", "source-file", conf.string()});
  if (loaded && loaded->success) return "已创建 " + conf.string() + " 并对运行中的会话立即生效";
  return "已创建 " + conf.string() + "（下次启动 tmux 时生效）";
}

}  // namespace nimbet::tmux
