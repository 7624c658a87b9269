// The Secret Service through libsecret: one item per entry, found by the attributes `service`
// and `account`, stored in the default collection.
#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace nimbet::platform {

namespace {

const SecretSchema* schema() {
  // Items are matched by their attributes alone, so entries written under another schema
  // name with the same attributes are found too.
  static const SecretSchema s = {"com.nimbet.desktop.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0};
  return &s;
}

std::string take_error(GError* error, std::string_view prefix) {
  std::string text(prefix);
  text += error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A keyring that stays locked (its unlock prompt dismissed) cannot be used for now: it counts
// as unavailable, and is asked again later.
std::string take_store_error(GError* error) {
  const bool locked = error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  return take_error(error, locked ? kCredentialUnavailable : "credential store: ");
}

// Whether an item of this entry exists and is locked, found without asking for an unlock.
Result<bool> locked_item_exists(const std::string& service, const std::string& name) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!secrets) return fail(take_error(error, kCredentialUnavailable));
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", name.c_str(), nullptr);
  GList* items = secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(secrets);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return fail(take_error(error, "credential store: "));
  }
  bool locked = false;
  for (GList* it = items; it; it = it->next) locked = locked || secret_item_get_locked(SECRET_ITEM(it->data));
  g_list_free_full(items, g_object_unref);
  return locked;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status reachable() override {
    // Connects to the session bus and opens a session with the service: fails at once when
    // there is no bus or nothing provides org.freedesktop.secrets.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return fail(take_error(error, kCredentialUnavailable));
    g_object_unref(service);
    return {};
  }

  Status set(const std::string& service, const std::string& name, std::string_view secret) override {
    if (auto st = reachable(); !st) return st;
    if (secret.find('\0') != std::string_view::npos) return fail("credential store: a secret cannot hold a NUL byte");
    const std::string label = service + " " + name;
    const std::string value(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", service.c_str(), "account",
                                                   name.c_str(), nullptr);
    if (!ok) return fail(take_store_error(error));
    return {};
  }

  Result<std::optional<std::string>> get(const std::string& service, const std::string& name) override {
    if (auto st = reachable(); !st) return fail(std::move(st.error()));
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                name.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return fail(take_store_error(error));
    }
    if (!secret) {
      // A lookup whose unlock was dismissed finds nothing, without an error: the entry may
      // still be there, locked.
      auto locked = locked_item_exists(service, name);
      if (!locked) return fail(std::move(locked.error()));
      if (*locked) return fail(std::string(kCredentialUnavailable) + std::string(kCredentialLocked));
      return std::optional<std::string>();
    }
    std::optional<std::string> out(secret);
    secret_password_free(secret);
    return out;
  }

  Status remove(const std::string& service, const std::string& name) override {
    if (auto st = reachable(); !st) return st;
    // libsecret's clear deletes only unlocked items and never asks to unlock one: the entry is
    // searched for with its unlock asked (the keyring's own prompt), then deleted item by item.
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secrets) return fail(take_error(error, kCredentialUnavailable));
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", service.c_str(), "account", name.c_str(), nullptr);
    GList* items = secret_service_search_sync(secrets, schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    Status out;
    if (error) out = fail(take_store_error(error));
    bool locked = false;
    for (GList* it = items; it && out; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (!secret_item_delete_sync(item, nullptr, &error)) out = fail(take_store_error(error));
    }
    g_list_free_full(items, g_object_unref);
    if (out && locked) out = fail(std::string(kCredentialUnavailable) + std::string(kCredentialLocked));
    return out;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> new_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace nimbet::platform
