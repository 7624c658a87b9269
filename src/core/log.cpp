/*
 * Keeps one process-wide registry in which named loggers share a single distributing sink. Since a
 * logger holds that sink and not the outputs behind it, a console, file or capture added later
 * also reaches loggers handed out earlier. Levels act twice: the logger's level decides whether a
 * line is formatted at all, and each output's own level decides whether it takes the line. A
 * capture lowers the first to trace for as long as it lives, while the outputs added by init keep
 * their own threshold.
 */
#include "core/log_line.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace nimbet::log {

namespace {

struct Registry {
  // Guards the map, both levels and the capture count; the sink list has its own lock.
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Until init says otherwise nothing below a warning is formatted.
  spdlog::level::level_enum level = spdlog::level::warn;
  // The level chosen by init, kept apart from `level` so that the last capture to end can restore
  // it.
  spdlog::level::level_enum base_level = spdlog::level::warn;
  int captures = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may run during exit
  return *r;
}

// The caller holds `mu`. Storing the level as well makes loggers created later start with it.
void set_all_levels(Registry& r, spdlog::level::level_enum lvl) {
  r.level = lvl;
  for (auto& [_, l] : r.loggers) l->set_level(lvl);
}

}  // namespace

bool debug_requested() { return std::getenv("NT_DEBUG_LOG") != nullptr; }

Status init(const Options& options) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  const bool debug = debug_requested();
  const auto level = debug ? spdlog::level::info : spdlog::level::warn;
  r.base_level = level;
  // A running capture keeps its trace level; its destructor applies the new base level instead.
  if (r.captures == 0) set_all_levels(r, level);
  if (options.console) {
    std::shared_ptr<spdlog::sinks::sink> console;
    // Standard output is used only with debug lines on and no --headless.
    if (options.headless || !debug) {
      console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
    } else {
      console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    }
    // Without this, a capture's trace level would let debug lines through to the console.
    console->set_level(level);
    console->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%l%$ %n: %v");
    r.sinks->add_sink(console);
  }
  if (debug && !options.debug_log_dir.empty()) {
    try {
      std::filesystem::create_directories(options.debug_log_dir);
      // The lines carry conversation text: each file the sink opens is the user's alone.
      spdlog::file_event_handlers private_files;
      private_files.after_open = [](const spdlog::filename_t&, std::FILE* f) { ::fchmod(::fileno(f), 0600); };
      // Files rotate at the size cap with three older ones kept; `false` continues the existing
      // file at start-up.
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (options.debug_log_dir / "nimbet.log").string(), kDebugLogMaxBytes, 3, false, private_files);
      file->set_level(spdlog::level::info);
      file->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
      r.sinks->add_sink(file);
    } catch (const std::exception& e) {
      // The console sink is already installed here, so logging still works after this failure.
      return fail(std::string("debug log file: ") + e.what());
    }
  }
  return {};
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  // Held over both lookup and insertion, so two threads asking for a new target get the same
  // logger.
  std::lock_guard lk(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  l->set_level(r.level);
  r.loggers.emplace(std::string(target), l);
  return l;
}

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Entry> entries;
  // Taken by writers and by Capture's readers, which cannot reach the base sink's own mutex.
  std::mutex read_mu;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(read_mu);
    // The message holds views that are valid only during this call, so name and text are copied.
    entries.push_back(Entry{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  auto& r = registry();
  sink_->set_level(spdlog::level::trace);
  r.sinks->add_sink(sink_);
  std::lock_guard lk(r.mu);
  ++r.captures;
  set_all_levels(r, spdlog::level::trace);
}

Capture::~Capture() {
  auto& r = registry();
  r.sinks->remove_sink(sink_);
  std::lock_guard lk(r.mu);
  // Captures may overlap: with two alive, ending one leaves the count at 1 and the level at trace.
  if (--r.captures == 0) set_all_levels(r, r.base_level);
}

std::vector<Entry> Capture::entries() const {
  // Returns a copy, so callers can loop over it while other threads go on logging.
  std::lock_guard lk(sink_->read_mu);
  return sink_->entries;
}

std::vector<std::string> Capture::texts(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : entries()) {
    if (target.empty() || e.target == target) out.push_back(e.text);
  }
  return out;
}

bool Capture::contains(std::string_view part) const {
  for (const auto& e : entries()) {
    if (e.text.find(part) != std::string::npos) return true;
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lk(sink_->read_mu);
  sink_->entries.clear();
}

}  // namespace nimbet::log
