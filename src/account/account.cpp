#include "account/account.h"

#include <openssl/crypto.h>

#include "account/credential_worker.h"
#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"

namespace nimbet::account {

namespace nj = nimbet::json;

AccountManager::AccountManager(std::filesystem::path data_dir, const Clock& clock, net::ClientOptions client_options,
                               std::shared_ptr<platform::CredentialStore> store)
    : data_dir_(std::move(data_dir)), clock_(clock), client_(client_options) {
  DeviceKey key = load_or_create_device_key(data_dir_);
  state_.device_public_key = device_public_key(key);
  OPENSSL_cleanse(key.data(), key.size());  // only the public key is kept
  state_.persisted = load_account_file(data_dir_);
  if (store) {
    // A locked keyring makes the store wait for the user: nothing of start-up waits for it.
    vault_ = std::make_unique<CredentialWorker>(std::move(store));
    token_home_ = TokenHome::Pending;
    vault_->post([this](platform::CredentialStore& s) { place_refresh_token(s); });
  }
}

// The worker's thread is joined first, so no job outlives the manager.
AccountManager::~AccountManager() { vault_.reset(); }

void AccountManager::warn_token_in_file() {
  if (warned_) return;
  warned_ = true;
  log::get(kLogTarget)->warn("credential store not available: the account's refresh token is kept in {}",
                             kAccountFileName);
}

void AccountManager::place_refresh_token(platform::CredentialStore& store) {
  auto from_file = read([](const AccountState& s) { return s.persisted.refresh_token; });
  auto entry = store.open(kCredentialService, kAccountRefreshTokenEntry);
  if (from_file) {
    // An older account.json holds the token: move it into the store, then write null.
    Status moved = entry ? entry->set(*from_file) : Status(fail(entry.error()));
    std::unique_lock lk(mu_);
    if (!moved) {
      token_home_ = TokenHome::File;
      warn_token_in_file();
      return;
    }
    token_home_ = TokenHome::Store;
    vault_token_ = std::move(from_file);
    if (auto st = save_locked(); !st) log::get(kLogTarget)->warn("account.json not saved: {}", st.error());
    return;
  }
  std::optional<std::string> stored;
  bool reached = entry.has_value();
  if (entry) {
    auto got = entry->get();
    if (got) stored = std::move(*got);
  }
  std::unique_lock lk(mu_);
  if (!reached) {
    token_home_ = TokenHome::File;
    warn_token_in_file();
    return;
  }
  token_home_ = TokenHome::Store;
  vault_token_ = stored;
  if (!state_.persisted.refresh_token) {
    state_.persisted.refresh_token = std::move(stored);
  } else if (auto st = save_locked(); !st) {
    // A sign-in while this ran wrote its token into the file: the save moved it.
    log::get(kLogTarget)->warn("account.json not saved: {}", st.error());
  }
}

boost::asio::awaitable<void> AccountManager::refresh_token_ready() {
  // The worker runs its jobs in order: this one starts after the move.
  if (!vault_) co_return;
  std::function<void(platform::CredentialStore&)> barrier = [](platform::CredentialStore&) {};
  co_await vault_->run(std::move(barrier));
}

Status AccountManager::save_locked() {
  Persisted out = state_.persisted;
  if (token_home_ == TokenHome::Store) {
    const auto& token = state_.persisted.refresh_token;
    if (token != vault_token_) {
      auto entry = vault_->store().open(kCredentialService, kAccountRefreshTokenEntry);
      Status placed = !entry ? Status(fail(entry.error())) : token ? entry->set(*token) : entry->remove();
      if (placed) {
        vault_token_ = token;
      } else {
        token_home_ = TokenHome::File;
        warn_token_in_file();
      }
    }
    if (token_home_ == TokenHome::Store) out.refresh_token.reset();
  }
  return save_account_file(data_dir_, out);
}

std::shared_ptr<AccountManager> new_account_manager(const std::filesystem::path& data_dir, const Clock& clock,
                                                    std::shared_ptr<platform::CredentialStore> store) {
  return std::make_shared<AccountManager>(
      data_dir, clock, net::ClientOptions{.connect_timeout = kConnectTimeout, .request_timeout = kRequestTimeout},
      std::move(store));
}

// ---- account.json --------------------------------------------------------------------------

namespace {

const nj::RecordSpec& account_file_spec() {
  static const nj::FieldSpec roster_value = nj::str("", true);
  static const nj::RecordSpec spec = [] {
    nj::FieldSpec has_ios = nj::boolean("has_ios");
    has_ios.null_is_absent = false;  // may be left out, but null rejects the file
    return nj::RecordSpec{"Persisted",
                          {nj::str("user_id"), nj::str("device_uuid"), nj::str("refresh_token"),
                           nj::map("roster", roster_value, true), nj::str("display_name"), nj::str("avatar_url"),
                           has_ios},
                          /*allow_array_form=*/false};
  }();
  return spec;
}

std::optional<std::string> text_field(const nj::Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Persisted load_account_file(const std::filesystem::path& data_dir) {
  auto bytes = files::read_file(data_dir / kAccountFileName);
  if (!bytes) return {};
  auto record = nj::read_record(*bytes, account_file_spec());
  if (!record) return {};
  Persisted p;
  p.user_id = text_field(*record, "user_id");
  p.device_uuid = text_field(*record, "device_uuid");
  p.refresh_token = text_field(*record, "refresh_token");
  for (const auto& [device, key] : (*record)["roster"].items()) p.roster.emplace(device, key.get<std::string>());
  p.display_name = text_field(*record, "display_name");
  p.avatar_url = text_field(*record, "avatar_url");
  if (auto it = record->find("has_ios"); it != record->end()) p.has_ios = it->get<bool>();
  return p;
}

std::string account_file_text(const Persisted& p) {
  nlohmann::ordered_json out;
  out["user_id"] = text_or_null(p.user_id);
  out["device_uuid"] = text_or_null(p.device_uuid);
  out["refresh_token"] = text_or_null(p.refresh_token);
  nlohmann::ordered_json roster = nlohmann::ordered_json::object();
  for (const auto& [device, key] : p.roster) roster[device] = key;
  out["roster"] = std::move(roster);
  out["display_name"] = text_or_null(p.display_name);
  out["avatar_url"] = text_or_null(p.avatar_url);
  out["has_ios"] = p.has_ios;
  return nj::pretty(out);
}

Status save_account_file(const std::filesystem::path& data_dir, const Persisted& persisted) {
  if (auto st = files::ensure_dir(data_dir); !st) return st;
  return files::write_atomic(data_dir / kAccountFileName, account_file_text(persisted), kPrivateFile);
}

// ---- accessors -----------------------------------------------------------------------------

std::optional<std::string> account_user_id(const AccountManager& account) {
  return account.read([](const AccountState& s) { return s.persisted.user_id; });
}

std::optional<std::string> account_device_uuid(const AccountManager& account) {
  return account.read([](const AccountState& s) { return s.persisted.device_uuid; });
}

std::pair<std::optional<std::string>, std::optional<std::string>> account_profile_fields(const AccountManager& account) {
  return account.read([](const AccountState& s) { return std::pair(s.persisted.display_name, s.persisted.avatar_url); });
}

bool is_account_bound(const AccountManager& account) {
  return account.read([](const AccountState& s) { return s.persisted.device_uuid.has_value(); });
}

bool account_has_ios(const AccountManager& account) {
  return account.read([](const AccountState& s) { return s.persisted.has_ios; });
}

PublicKey account_device_public_key(const AccountManager& account) {
  return account.read([](const AccountState& s) { return s.device_public_key; });
}

}  // namespace nimbet::account
