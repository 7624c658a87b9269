// Diagnostic logging: spdlog, one logger per module target, all sharing one set of sinks.
//   nimbet::log::get("app_lib::state_engine")->info("...");
// The console copy goes to standard error under --headless (standard output carries
// event lines there). The file logger exists only while NT_DEBUG_LOG is present.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/error.h"

namespace nimbet::log {

struct Options {
  bool headless = false;
  bool console = true;
  // Folder for the debug file logger (created on demand); used only when NT_DEBUG_LOG is set.
  std::filesystem::path debug_log_dir;
};

inline constexpr std::size_t kDebugLogMaxBytes = 10'000'000;

// Installs the console sink and, when NT_DEBUG_LOG is present (any value, even empty),
// the size-capped file sink at info and above. Safe to call once at start-up. Fails when the
// file sink cannot be set up (its folder or file cannot be created).
Status init(const Options& options);

// The logger of a module; created on first use and shared afterwards.
std::shared_ptr<spdlog::logger> get(std::string_view target);

struct Entry {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Records every line logged while it lives (all levels), for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  // Texts of the lines of one target (all targets when empty).
  std::vector<std::string> texts(std::string_view target = {}) const;
  bool contains(std::string_view text_part) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace nimbet::log
