#include "account/account.h"

#include <openssl/crypto.h>

#include "account/credential_worker.h"
#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"

namespace nimbet::account {

namespace nj = nimbet::json;

struct AccountManager::Keeper {
  Keeper(std::filesystem::path dir, const Clock& c) : data_dir(std::move(dir)), clock(c) {}

  // The file's refresh_token: the token, unless the store has confirmed holding that one.
  std::optional<std::string> file_token_locked() const {
    const auto& token = state.persisted.refresh_token;
    if (token && has_store && !refused && stored && *stored == token) return std::nullopt;
    return token;
  }
  Status save_locked() {
    Persisted out = state.persisted;
    out.refresh_token = file_token_locked();
    auto saved = save_account_file(data_dir, out);
    if (saved) in_file = std::move(out.refresh_token);
    return saved;
  }
  void save_if_stale_locked() {
    if (in_file == file_token_locked()) return;
    if (auto st = save_locked(); !st) log::get(kLogTarget)->warn("account.json not saved: {}", st.error());
  }
  void settle(platform::CredentialStore& store);
  void store_unreachable(const std::string& reason);
  void schedule_retry_locked();
  bool may_ask_again_locked() const {
    if (!store_error || asking || refused) return false;
    return !last_ask || clock.mono() - *last_ask >= kStoreRetryInterval;
  }

  const std::filesystem::path data_dir;
  const Clock& clock;  // read only while the manager lives (not closed)
  std::shared_mutex mu;
  AccountState state;
  // Under mu:
  bool has_store = false;
  bool closed = false;         // the manager has ended: a late answer of the store changes nothing
  bool refused = false;        // the store would not keep the token: account.json keeps it
  bool token_unread = false;   // the store holds the token, memory does not yet
  bool push_pending = false;   // the store is to follow memory
  bool sweep = false;          // the pending push only clears what a signed-out start may have left
  bool asking = false;         // a call to the store is queued
  std::optional<std::optional<std::string>> stored;  // what the store is known to hold
  std::optional<std::string> in_file;                // what account.json's refresh_token holds
  std::optional<std::string> store_error;            // why the store was not reached
  std::optional<Clock::Mono> last_ask;               // when the store was last asked
  Timer* retry_timer = nullptr;
  std::weak_ptr<AccountManager> owner;  // for the timed retries
  int retries_left = kStoreRetries;
  bool retry_pending = false;
};

AccountManager::AccountManager(std::filesystem::path data_dir, const Clock& clock, net::ClientOptions client_options,
                               std::shared_ptr<platform::CredentialStore> store)
    : data_dir_(std::move(data_dir)),
      clock_(clock),
      client_(client_options),
      keeper_(std::make_shared<Keeper>(data_dir_, clock)),
      mu_(keeper_->mu),
      state_(keeper_->state) {
  DeviceKey key = load_or_create_device_key(data_dir_);
  state_.device_public_key = device_public_key(key);
  OPENSSL_cleanse(key.data(), key.size());  // only the public key is kept
  state_.persisted = load_account_file(data_dir_);
  auto& k = *keeper_;
  k.in_file = state_.persisted.refresh_token;
  if (store) {
    // A locked keyring makes the store wait for the user: nothing of start-up waits for it.
    vault_ = std::make_unique<CredentialWorker>(std::move(store));
    k.has_store = true;
    const auto& p = state_.persisted;
    const bool signed_in = p.user_id || p.device_uuid;
    // A signed-in record without a token: the store holds it. A token in the file is newer
    // than the store's (the file keeps it until the store confirms it): it moves there. A
    // signed-out record: a token the store still holds was left by a sign-out it missed.
    k.token_unread = !p.refresh_token && signed_in;
    k.push_pending = p.refresh_token.has_value() || !signed_in;
    k.sweep = !p.refresh_token && !signed_in;
    k.asking = true;
    settle_later();
  }
}

// A store call under way (an unlock prompt nobody answers) is left to end on its own: it holds
// only the keeper, and changes nothing once the manager has ended.
AccountManager::~AccountManager() {
  {
    std::unique_lock lk(mu_);
    keeper_->closed = true;
    keeper_->retry_timer = nullptr;
  }
  vault_.reset();
}

bool AccountManager::token_changed_locked(const std::optional<std::string>& before, uint64_t sign_outs_before) {
  if (!vault_) return false;
  if (state_.persisted.refresh_token == before && state_.sign_outs == sign_outs_before) return false;
  // From now on memory holds the truth, and the store follows it.
  auto& k = *keeper_;
  k.token_unread = false;
  k.sweep = false;
  k.push_pending = true;
  return !k.refused;
}

Status AccountManager::save_locked() { return keeper_->save_locked(); }

void AccountManager::settle_later() {
  vault_->post([keeper = keeper_](platform::CredentialStore& store) { keeper->settle(store); });
}

void AccountManager::Keeper::settle(platform::CredentialStore& store) {
  auto logger = log::get(kLogTarget);
  bool unread = false;
  {
    std::unique_lock lk(mu);
    if (closed || refused || (!token_unread && !push_pending)) {
      asking = false;
      return;
    }
    unread = token_unread;
    last_ask = clock.mono();
  }
  auto entry = store.open(kCredentialService, kAccountRefreshTokenEntry);
  if (!entry) return store_unreachable(entry.error());
  if (unread) {
    auto got = entry->get();
    if (!got) return store_unreachable(got.error());
    std::unique_lock lk(mu);
    if (closed) return;
    asking = false;
    if (store_error) logger->info("credential store reached: the account's refresh token is read from it");
    store_error.reset();
    stored = *got;
    if (token_unread) {
      state.persisted.refresh_token = std::move(*got);
      token_unread = false;
    }
    if (!push_pending) return;  // else a sign-in or sign-out came while the entry was read
  }
  // Place what memory holds; a change made meanwhile is placed on the next turn.
  for (;;) {
    std::optional<std::string> token;
    {
      std::shared_lock lk(mu);
      token = state.persisted.refresh_token;
    }
    Status placed = token ? entry->set(*token) : entry->remove();
    if (!placed && placed.error().starts_with(platform::kCredentialUnavailable)) return store_unreachable(placed.error());
    std::unique_lock lk(mu);
    if (closed) return;
    asking = false;
    if (!placed) {
      push_pending = false;
      if (sweep) {
        sweep = false;
        logger->warn("credential store: a refresh token left from an earlier sign-out not removed: {}",
                     placed.error());
        return;
      }
      refused = true;
      logger->warn("credential store refused the account's refresh token ({}): it is kept in {}", placed.error(),
                   kAccountFileName);
    } else {
      if (store_error) logger->info("credential store reached: the account's refresh token is kept in it");
      store_error.reset();
      stored = token;
      if (state.persisted.refresh_token != token) continue;
      push_pending = false;
      sweep = false;
    }
    // The file's copy is cleared now that the store holds the token (or kept, when refused).
    save_if_stale_locked();
    return;
  }
}

void AccountManager::Keeper::store_unreachable(const std::string& reason) {
  std::unique_lock lk(mu);
  if (closed) return;
  asking = false;
  if (sweep && reason.find(platform::kCredentialLocked) == std::string::npos) {
    // No keyring on this desktop, most likely: nothing to clear, and nothing to say.
    sweep = false;
    push_pending = false;
    return;
  }
  const bool first = !store_error;
  store_error = reason;
  // The store holds what it held; account.json keeps every token it has not confirmed.
  if (first) {
    auto logger = log::get(kLogTarget);
    if (sweep) {
      logger->warn("{}: a refresh token left from an earlier sign-out stays there until it is unlocked", reason);
    } else if (token_unread) {
      logger->warn("{}: the account's refresh token is kept there and cannot be used until it answers", reason);
    } else if (state.persisted.refresh_token) {
      logger->warn("{}: the account's refresh token is kept in {} until it answers", reason, kAccountFileName);
    } else {
      logger->warn("{}", reason);
    }
  }
  schedule_retry_locked();
}

void AccountManager::Keeper::schedule_retry_locked() {
  if (!retry_timer || retry_pending || retries_left <= 0) return;
  std::weak_ptr<AccountManager> weak = owner;
  if (weak.expired()) return;
  retry_pending = true;
  --retries_left;
  retry_timer->after(kStoreRetryInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& k = *self->keeper_;
    bool ask = false;
    {
      std::unique_lock lk(k.mu);
      k.retry_pending = false;
      // A timed retry does not wait out the interval a need keeps.
      ask = k.store_error && !k.asking && !k.refused && (k.token_unread || k.push_pending);
      if (ask) k.asking = true;
    }
    if (ask) self->settle_later();
  });
}

void AccountManager::retry_store_with(Timer& timer) {
  std::unique_lock lk(mu_);
  auto& k = *keeper_;
  k.retry_timer = &timer;
  k.owner = weak_from_this();
  if (k.store_error && !k.asking) k.schedule_retry_locked();
}

TokenAvailability AccountManager::token_availability() {
  bool ask = false;
  {
    std::unique_lock lk(mu_);
    auto& k = *keeper_;
    if (!k.token_unread) return TokenAvailability::Ready;
    if (!k.store_error) return TokenAvailability::Waiting;
    ask = k.may_ask_again_locked();
    if (ask) k.asking = true;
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
    auto& k = *keeper_;
    if (k.token_unread) {
      ask = k.may_ask_again_locked();
      if (ask) k.asking = true;
      wait = ask || k.asking;  // asked a moment ago and not reached: no token for now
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
