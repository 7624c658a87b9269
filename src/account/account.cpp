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
  in_file_ = state_.persisted.refresh_token;
  if (store) {
    // A locked keyring makes the store wait for the user: nothing of start-up waits for it.
    vault_ = std::make_unique<CredentialWorker>(std::move(store));
    token_home_ = TokenHome::Unknown;
    const auto& p = state_.persisted;
    // A signed-in record without a token: the store holds it. A token in the file moves there.
    token_unread_ = !p.refresh_token && (p.user_id || p.device_uuid);
    push_pending_ = p.refresh_token.has_value();
    asking_ = token_unread_;
    if (token_unread_ || push_pending_) settle_later();
  }
}

// The worker's thread is joined first, so no job outlives the manager.
AccountManager::~AccountManager() { vault_.reset(); }

bool AccountManager::token_changed_locked(const std::optional<std::string>& before, uint64_t sign_outs_before) {
  if (!vault_) return false;
  if (state_.persisted.refresh_token == before && state_.sign_outs == sign_outs_before) return false;
  // From now on memory holds the truth, and the store follows it.
  token_unread_ = false;
  push_pending_ = true;
  return token_home_ != TokenHome::File;
}

Status AccountManager::save_locked() {
  Persisted out = state_.persisted;
  if (token_home_ == TokenHome::Store) out.refresh_token.reset();
  auto saved = save_account_file(data_dir_, out);
  if (saved) in_file_ = std::move(out.refresh_token);
  return saved;
}

void AccountManager::settle_later() {
  vault_->post([this](platform::CredentialStore& store) { settle(store); });
}

void AccountManager::settle(platform::CredentialStore& store) {
  auto logger = log::get(kLogTarget);
  bool unread = false;
  {
    std::unique_lock lk(mu_);
    if (token_home_ == TokenHome::File || (!token_unread_ && !push_pending_)) {
      asking_ = false;
      return;
    }
    unread = token_unread_;
    last_ask_ = clock_.mono();
  }
  auto entry = store.open(kCredentialService, kAccountRefreshTokenEntry);
  if (!entry) return store_unreachable(entry.error());
  if (unread) {
    auto got = entry->get();
    if (!got) return store_unreachable(got.error());
    std::unique_lock lk(mu_);
    asking_ = false;
    if (store_error_) logger->info("credential store reached: the account's refresh token is read from it");
    store_error_.reset();
    token_home_ = TokenHome::Store;
    if (token_unread_) {
      state_.persisted.refresh_token = std::move(*got);
      token_unread_ = false;
    }
    if (!push_pending_) return;  // else a sign-in or sign-out came while the entry was read
  }
  // Place what memory holds; a change made meanwhile is placed on the next turn.
  for (;;) {
    const auto token = read([](const AccountState& s) { return s.persisted.refresh_token; });
    Status placed = token ? entry->set(*token) : entry->remove();
    std::unique_lock lk(mu_);
    asking_ = false;
    if (!placed) {
      token_home_ = TokenHome::File;
      push_pending_ = false;
      logger->warn("credential store refused the account's refresh token ({}): it is kept in {}", placed.error(),
                   kAccountFileName);
    } else {
      if (store_error_) logger->info("credential store reached: the account's refresh token is kept in it");
      store_error_.reset();
      token_home_ = TokenHome::Store;
      if (state_.persisted.refresh_token != token) continue;
      push_pending_ = false;
    }
    // The file holds the token exactly when the store does not.
    const bool file_right = token_home_ == TokenHome::Store ? !in_file_ : in_file_ == state_.persisted.refresh_token;
    if (!file_right) {
      if (auto st = save_locked(); !st) logger->warn("account.json not saved: {}", st.error());
    }
    return;
  }
}

void AccountManager::store_unreachable(const std::string& reason) {
  std::unique_lock lk(mu_);
  asking_ = false;
  const bool first = !store_error_;
  store_error_ = reason;
  auto logger = log::get(kLogTarget);
  if (token_home_ == TokenHome::Store && push_pending_) {
    // The store went away with a newer token still to take: the file keeps it meanwhile.
    token_home_ = TokenHome::Unknown;
    if (auto st = save_locked(); !st) logger->warn("account.json not saved: {}", st.error());
  }
  if (first) {
    if (token_unread_) {
      logger->warn("{}: the account's refresh token is kept there and cannot be used until it answers", reason);
    } else if (state_.persisted.refresh_token) {
      logger->warn("{}: the account's refresh token is kept in {} until it answers", reason, kAccountFileName);
    } else {
      logger->warn("{}", reason);
    }
  }
  schedule_retry_locked();
}

bool AccountManager::may_ask_again_locked() const {
  if (!store_error_ || asking_ || token_home_ == TokenHome::File) return false;
  return !last_ask_ || clock_.mono() - *last_ask_ >= kStoreRetryInterval;
}

void AccountManager::schedule_retry_locked() {
  if (!retry_timer_ || retry_pending_ || retries_left_ <= 0) return;
  std::weak_ptr<AccountManager> weak = weak_from_this();
  if (weak.expired()) return;
  retry_pending_ = true;
  --retries_left_;
  retry_timer_->after(kStoreRetryInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    bool ask = false;
    {
      std::unique_lock lk(self->mu_);
      self->retry_pending_ = false;
      // A timed retry does not wait out the interval a need keeps.
      ask = self->store_error_ && !self->asking_ && self->token_home_ != TokenHome::File &&
            (self->token_unread_ || self->push_pending_);
      if (ask) self->asking_ = true;
    }
    if (ask) self->settle_later();
  });
}

void AccountManager::retry_store_with(Timer& timer) {
  std::unique_lock lk(mu_);
  retry_timer_ = &timer;
  if (store_error_ && !asking_) schedule_retry_locked();
}

TokenAvailability AccountManager::token_availability() {
  bool ask = false;
  {
    std::unique_lock lk(mu_);
    if (!token_unread_) return TokenAvailability::Ready;
    if (!store_error_) return TokenAvailability::Waiting;
    ask = may_ask_again_locked();
    if (ask) asking_ = true;
  }
  if (ask) settle_later();
  return TokenAvailability::Unavailable;
}

boost::asio::awaitable<void> AccountManager::refresh_token_ready() {
  if (!vault_) co_return;
  bool wait = false;
  bool ask = false;
  {
    std::unique_lock lk(mu_);
    if (token_unread_) {
      ask = may_ask_again_locked();
      if (ask) asking_ = true;
      wait = ask || asking_;  // asked a moment ago and not reached: no token for now
    }
  }
  if (ask) settle_later();
  if (wait) co_await store_settled();
}

boost::asio::awaitable<void> AccountManager::store_settled() {
  // The worker runs its jobs in order: this one starts after those asked for before.
  if (!vault_) co_return;
  std::function<void(platform::CredentialStore&)> barrier = [](platform::CredentialStore&) {};
  co_await vault_->run(std::move(barrier));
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
