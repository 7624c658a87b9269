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
    if (!ok) return fail(take_error(error, "credential store: "));
    return {};
  }

  Result<std::optional<std::string>> get(const std::string& service, const std::string& name) override {
    if (auto st = reachable(); !st) return fail(std::move(st.error()));
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                name.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return fail(take_error(error, "credential store: "));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);
    return out;
  }

  Status remove(const std::string& service, const std::string& name) override {
    if (auto st = reachable(); !st) return st;
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", name.c_str(),
                               nullptr);
    if (error) return fail(take_error(error, "credential store: "));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> new_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace nimbet::platform
