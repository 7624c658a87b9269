/*
 * Keeps secrets in a map keyed by service and name. set, get and remove follow one path: enter
 * records the call and waits out a hold, failure then picks the error, and only after that is the
 * map touched. One mutex guards the state, and the condition variable frees it during a hold so
 * that release can run.
 */
#include "platform/fake/fake_credential_store.h"

namespace nimbet::platform {

// The caller must hold mu_. An unreachable store outranks a scripted error, which outranks the
// lock.
std::optional<std::string> FakeCredentialStore::failure(const std::string& op, const std::string& service,
                                                        const std::string& name) const {
  if (unavailable_) return std::string(kCredentialUnavailable) + *unavailable_;
  // The key has no service, so the failure applies to that name under every service.
  if (auto it = failures_.find({op, name}); it != failures_.end()) return it->second;
  if (locked_ && (op == "set" || entries_.contains({service, name}))) {
    return std::string(kCredentialUnavailable) + std::string(kCredentialLocked);
  }
  return std::nullopt;
}

void FakeCredentialStore::enter(std::unique_lock<std::mutex>& lk, std::string call) {
  calls_.push_back(std::move(call));
  if (!held_) return;
  // Not reset by release: after one call waited in an earlier hold, waiting for the next one needs
  // a count of 2.
  ++held_calls_;
  // Held calls and wait_for_held_calls share this condition variable, so all waiters are woken and
  // each checks its own condition.
  changed_.notify_all();
  changed_.wait(lk, [&] { return !held_; });
}

void FakeCredentialStore::hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeCredentialStore::release() {
  std::lock_guard lk(mu_);
  held_ = false;
  changed_.notify_all();
}

bool FakeCredentialStore::wait_for_held_calls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return held_calls_ >= count; });
}

Status FakeCredentialStore::reachable() {
  std::lock_guard lk(mu_);
  if (unavailable_) return nimbet::fail(std::string(kCredentialUnavailable) + *unavailable_);
  return {};
}

Status FakeCredentialStore::set(const std::string& service, const std::string& name, std::string_view secret) {
  std::unique_lock lk(mu_);
  enter(lk, "set " + service + "/" + name);
  // Checked after the hold, so failures scripted while the call waited still apply. The qualified
  // name is needed because the member fail hides the free function.
  if (auto e = failure("set", service, name)) return nimbet::fail(*e);
  entries_[{service, name}] = std::string(secret);
  return {};
}

Result<std::optional<std::string>> FakeCredentialStore::get(const std::string& service, const std::string& name) {
  std::unique_lock lk(mu_);
  enter(lk, "get " + service + "/" + name);
  if (auto e = failure("get", service, name)) return nimbet::fail(*e);
  auto it = entries_.find({service, name});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FakeCredentialStore::remove(const std::string& service, const std::string& name) {
  std::unique_lock lk(mu_);
  enter(lk, "remove " + service + "/" + name);
  if (auto e = failure("remove", service, name)) return nimbet::fail(*e);
  // Removing a missing entry succeeds.
  entries_.erase({service, name});
  return {};
}

void FakeCredentialStore::make_unavailable(std::string reason) {
  std::lock_guard lk(mu_);
  unavailable_ = std::move(reason);
}

void FakeCredentialStore::fail(std::string op, std::string name, std::string error) {
  std::lock_guard lk(mu_);
  failures_[{std::move(op), std::move(name)}] = std::move(error);
}

void FakeCredentialStore::lock() {
  std::lock_guard lk(mu_);
  locked_ = true;
}

void FakeCredentialStore::unlock() {
  std::lock_guard lk(mu_);
  locked_ = false;
}

void FakeCredentialStore::clear_failures() {
  std::lock_guard lk(mu_);
  // A lock or a hold stays in force; unlock and release end those.
  unavailable_.reset();
  failures_.clear();
}

std::optional<std::string> FakeCredentialStore::secret(const std::string& service, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find({service, name});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::pair<std::string, std::string>, std::string> FakeCredentialStore::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

void FakeCredentialStore::put(const std::string& service, const std::string& name, std::string secret) {
  std::lock_guard lk(mu_);
  // Skips enter and failure, so a test can fill the store while it is locked or held, without
  // leaving a recorded call.
  entries_[{service, name}] = std::move(secret);
}

std::vector<std::string> FakeCredentialStore::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeCredentialStore::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

}  // namespace nimbet::platform
