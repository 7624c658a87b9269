/*
 * Entries carry their service and name and forward each call to the store that opened them, which
 * must therefore outlive them.
 */
#include "platform/credential_store.h"

namespace nimbet::platform {

Result<CredentialEntry> CredentialStore::open(std::string_view service, std::string_view name) {
  // Tests only the store; a missing entry does not show here.
  if (auto st = reachable(); !st) return fail(std::move(st.error()));
  return CredentialEntry(*this, std::string(service), std::string(name));
}

Status CredentialEntry::set(std::string_view secret) const { return store_->set(service_, name_, secret); }

Result<std::optional<std::string>> CredentialEntry::get() const { return store_->get(service_, name_); }

Status CredentialEntry::remove() const { return store_->remove(service_, name_); }

}  // namespace nimbet::platform
