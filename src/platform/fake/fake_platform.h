// Test doubles of the platform seam.
#pragma once
#include <map>
#include <mutex>

#include "platform/executable_path.h"
#include "platform/foreground_window.h"
#include "platform/host_facts.h"
#include "platform/host_name.h"
#include "platform/known_folders.h"
#include "platform/process_table.h"
#include "platform/system_locale.h"

namespace nimbet::platform {

// Each override returns a copy of its public field as it is at the time of the call, so a test can
// change an answer between calls. The fields start empty, so a folder that was not set is reported
// as absent. There is no lock here, so set the fields before other threads read them.
class FakeKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> data_root;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> documents_dir;
  std::optional<std::filesystem::path> app_data_root() const override { return data_root; }
  std::optional<std::filesystem::path> profile() const override { return home; }
  std::optional<std::filesystem::path> documents() const override { return documents_dir; }
};

class FakeHostFacts final : public HostFacts {
 public:
  std::optional<std::filesystem::path> exe;
  CommandShell shell = CommandShell::Posix;
  std::optional<std::filesystem::path> executable_path() const override { return exe; }
  CommandShell native_shell() const override { return shell; }
};

// An in-memory process list that can change while another thread walks it: every method takes mu_,
// and lookup hands out a copy, so an answer stays valid after remove().
class FakeProcessTable final : public ProcessTable {
 public:
  void add(uint32_t pid, std::optional<uint32_t> parent, std::string name, std::string program = {}) {
    std::lock_guard lk(mu_);
    // Assignment through operator[] replaces an existing entry, so adding a pid twice keeps the
    // later data. The parent is only stored, not checked, and it may name a pid that is not in the
    // table.
    procs_[pid] = ProcessInfo{pid, parent, std::move(name), std::move(program)};
  }
  void remove(uint32_t pid) {
    std::lock_guard lk(mu_);
    procs_.erase(pid);
  }
  std::optional<ProcessInfo> lookup(uint32_t pid) const override {
    std::lock_guard lk(mu_);
    // Counted before the search, so misses are included in lookups().
    ++lookups_;
    if (auto it = procs_.find(pid); it != procs_.end()) return it->second;
    // Pid 0 is found even when it was not added, with a default-constructed ProcessInfo. An entry
    // added for 0 wins because the map is searched first.
    if (pid == 0) return ProcessInfo{};
    return std::nullopt;
  }
  int lookups() const {
    std::lock_guard lk(mu_);
    return lookups_;
  }

 private:
  // Mutable, like the counter, because the const lookup must lock and count.
  mutable std::mutex mu_;
  std::map<uint32_t, ProcessInfo> procs_;
  mutable int lookups_ = 0;
};

// Answers the window a test sets (or none) and counts the questions.
class FakeForegroundWindow final : public ForegroundWindow {
 public:
  void set(std::optional<ForegroundWindowInfo> w) {
    std::lock_guard lk(mu_);
    window_ = std::move(w);
  }
  std::optional<ForegroundWindowInfo> current() const override {
    std::lock_guard lk(mu_);
    // A question answered with no window counts as well. The count and the answer are taken under
    // one lock, so they belong together.
    ++reads_;
    return window_;
  }
  int reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<ForegroundWindowInfo> window_;
  mutable int reads_ = 0;
};

// Answers the host name a test sets; none stands for a failing call.
class FakeHostName final : public HostName {
 public:
  explicit FakeHostName(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> host_name() const override { return name_; }

 private:
  std::optional<std::string> name_;
};

// Answers the locale name a test sets, or a failed lookup.
class FakeSystemLocale final : public SystemLocale {
 public:
  // Without an argument the lookup fails. The answer is fixed at construction, as there is no
  // setter.
  explicit FakeSystemLocale(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}
  std::optional<std::string> default_locale() const override { return name_; }

 private:
  std::optional<std::string> name_;
};

// Answers the path (or the failure) a test sets.
class FakeExecutablePath final : public ExecutablePath {
 public:
  explicit FakeExecutablePath(Result<std::filesystem::path> path) : path_(std::move(path)) {}
  Result<std::filesystem::path> path() const override { return path_; }

 private:
  Result<std::filesystem::path> path_;
};

}  // namespace nimbet::platform
