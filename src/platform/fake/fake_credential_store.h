// A CredentialStore in memory. It records each call as "op service/name" (never a secret)
// and fails what the test scripts: the whole store unreachable, or one operation on one
// entry name. A held store keeps every set, get and remove waiting, as an unlock prompt
// does, until it is released.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.h"

namespace nimbet::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  Status reachable() override;
  Status set(const std::string& service, const std::string& name, std::string_view secret) override;
  Result<std::optional<std::string>> get(const std::string& service, const std::string& name) override;
  Status remove(const std::string& service, const std::string& name) override;

  // Every call fails with "credential store unavailable: <reason>".
  void make_unavailable(std::string reason = "no Secret Service");
  // `op` ("set", "get", "remove") on entries named `name` fails with `error` from now on.
  void fail(std::string op, std::string name, std::string error);
  void clear_failures();
  // A locked keyring whose unlock is dismissed: set, and get and remove of a stored entry,
  // fail as unavailable (a missing entry is found missing). unlock() grants it.
  void lock();
  void unlock();

  // From now on set, get and remove wait (after being recorded) until release().
  void hold();
  void release();
  // True once `count` calls in all have waited on a hold, within `limit`.
  bool wait_for_held_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // What the store holds, for the test's assertions.
  std::optional<std::string> secret(const std::string& service, const std::string& name) const;
  std::map<std::pair<std::string, std::string>, std::string> entries() const;
  void put(const std::string& service, const std::string& name, std::string secret);
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  std::optional<std::string> failure(const std::string& op, const std::string& service, const std::string& name) const;
  // Records the call, then waits while the store is held.
  void enter(std::unique_lock<std::mutex>& lk, std::string call);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool locked_ = false;
  std::size_t held_calls_ = 0;
  std::optional<std::string> unavailable_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;  // (op, name) -> error
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> calls_;
};

}  // namespace nimbet::platform
