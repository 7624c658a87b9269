// The operating system's credential store: text secrets kept under a service name and an
// entry name across restarts. Linux: the Secret Service (libsecret), in the default
// collection; the fake keeps them in memory.
//
// Every call may wait (an unlock prompt waits for the user): make them off the runtime's
// threads. Secrets never appear in an error text.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::platform {

inline constexpr std::string_view kCredentialUnavailable = "credential store unavailable: ";
// Why an entry cannot be had while its keyring stays locked (its unlock prompt dismissed).
inline constexpr std::string_view kCredentialLocked = "the keyring holding the entry is locked";

class CredentialStore;

// One entry of the store, as `CredentialStore::open` hands it out.
class CredentialEntry {
 public:
  CredentialEntry(CredentialStore& store, std::string service, std::string name)
      : store_(&store), service_(std::move(service)), name_(std::move(name)) {}
  const std::string& service() const { return service_; }
  const std::string& name() const { return name_; }

  Status set(std::string_view secret) const;
  // None: nothing is stored under this entry. An entry that is there but stays locked (its
  // unlock was dismissed) fails as unavailable, never as none.
  Result<std::optional<std::string>> get() const;
  // A missing entry counts as removed. A locked entry is unlocked first (the keyring may ask
  // the user); one that stays locked fails as unavailable, and stays.
  Status remove() const;

 private:
  CredentialStore* store_;
  std::string service_;
  std::string name_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Fails at once, with "credential store unavailable: " and the reason, when the store
  // cannot be reached. Calls fail with the same prefix while the keyring stays locked.
  Result<CredentialEntry> open(std::string_view service, std::string_view name);

  virtual Status reachable() = 0;
  virtual Status set(const std::string& service, const std::string& name, std::string_view secret) = 0;
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& name) = 0;
  virtual Status remove(const std::string& service, const std::string& name) = 0;
};

// The Secret Service of the user's session bus, through libsecret.
std::shared_ptr<CredentialStore> new_secret_service_store();

}  // namespace nimbet::platform
