// An AutostartStore in memory, with a switch per operation to fail it.
#pragma once
#include <mutex>
#include <optional>

#include "platform/autostart_store.h"

namespace nimbet::platform {

// Holds at most one entry: enable replaces it, disable clears it, and enabled reports whether one
// is there, whichever entry the caller passes. An operation whose error text is set returns that
// text and leaves the stored entry as it was.
class FakeAutostartStore final : public AutostartStore {
 public:
  Status accepts(const AutostartEntry&) override { return refuse_ ? Status(std::unexpected(*refuse_)) : Status{}; }
  Result<bool> enabled(const AutostartEntry&) override {
    std::lock_guard lk(mu_);
    if (read_error_) return std::unexpected(*read_error_);
    return entry_.has_value();
  }
  Status enable(const AutostartEntry& e) override {
    std::lock_guard lk(mu_);
    if (write_error_) return std::unexpected(*write_error_);
    entry_ = e;
    return {};
  }
  Status disable(const AutostartEntry&) override {
    std::lock_guard lk(mu_);
    if (delete_error_) return std::unexpected(*delete_error_);
    // Disabling with nothing stored also succeeds, since resetting an empty optional does nothing.
    entry_.reset();
    return {};
  }

  std::optional<std::string> refuse_, read_error_, write_error_, delete_error_;
  std::optional<AutostartEntry> entry() const {
    std::lock_guard lk(mu_);
    return entry_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<AutostartEntry> entry_;
};

}  // namespace nimbet::platform
