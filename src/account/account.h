// The account manager: this desktop's record of the signed-in account and of its identity
// on the account service.
//
// One manager per process, built at start-up by new_account_manager and shared. It owns the
// data folder's account files (account.json, device_key.bin), the HTTP client of the account
// service (5 s to connect, 15 s for a whole request) and the account state behind one
// reader-writer lock. Readers copy values out under the read lock. Writers change the state
// under the write lock and, where the durable record changed, save account.json before they
// release it, so two writes never overlap. No lock is held while a request is under way:
// values are copied out first, and results stored under a new write lock afterwards.
//
// Secrets (tokens, the device key) are never logged; the files that hold them have mode 0600.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/timer.h"

namespace nimbet::platform {
class CredentialStore;
class HostName;
}

namespace nimbet::account {

class CredentialWorker;

inline constexpr std::string_view kLogTarget = "account";
inline constexpr std::string_view kAccountFileName = "account.json";
inline constexpr std::string_view kDeviceKeyFileName = "device_key.bin";
// The credential-store entry of the account's refresh token.
inline constexpr std::string_view kAccountRefreshTokenEntry = "account_refresh_token";
// How the files holding secrets are written: readable by the user alone.
inline const files::AtomicWrite kPrivateFile{.mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write};
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{15};

using DeviceKey = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;

// The durable record, stored as account.json. The empty record is a signed-out desktop.
struct Persisted {
  std::optional<std::string> user_id;      // the decimal user id
  std::optional<std::string> device_uuid;  // present: the desktop is bound
  std::optional<std::string> refresh_token;
  std::map<std::string, std::string> roster;  // device uuid -> that device's public key
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  bool has_ios = false;  // a phone app is among the account's devices
  bool operator==(const Persisted&) const = default;
};

// An access token of the signed-in account, in memory only.
struct AccessToken {
  std::string token;
  int64_t expires_at_ms = 0;  // wall clock, milliseconds since the epoch
};

struct AccountState {
  Persisted persisted;
  std::optional<AccessToken> access;
  std::optional<std::string> pending_bind_code;  // a QR binding waiting for the phone
  PublicKey device_public_key{};
  // Counts sign-outs: a reply to a request sent before one must not bring the account back.
  uint64_t sign_outs = 0;
};

// Where the refresh token lives. With a credential store it is kept in the store's entry
// "account_refresh_token"; account.json (mode 0600) keeps a copy of every token the store has
// not yet confirmed holding, and holds null once it has. So a restart at any moment finds the
// newest token: a token in account.json is newer than the store's and is moved there. Every
// call to the store runs on the store's own thread, never under the lock: a writer changes the
// state and saves account.json, then hands the store's part to that thread, and the file's copy
// is cleared when the store answers. While the store cannot be reached (or stays locked), a
// token it holds cannot be had, and each need of it (at most every kStoreRetryInterval) and a
// few timed retries ask the store again. A store that refuses to keep the token leaves it in
// account.json for the run. A signed-out start removes a token the store still holds.
inline constexpr std::chrono::seconds kStoreRetryInterval{10};
// What a command that needs the account's token answers while the store keeping it is out.
inline constexpr std::string_view kTokenStoreUnavailable =
    "credential store not available: the account's token cannot be read until it is";
inline constexpr int kStoreRetries = 6;

// Whether the refresh token can be had without waiting for the credential store.
enum class TokenAvailability {
  Ready,        // in memory (or there is none: signed out)
  Waiting,      // the store is being asked for it
  Unavailable,  // the store holds it and cannot be reached
};

class AccountManager : public std::enable_shared_from_this<AccountManager> {
 public:
  // Loads (or makes) the device key and loads account.json from `data_dir`. Without a store
  // the refresh token is kept in account.json.
  AccountManager(std::filesystem::path data_dir, const Clock& clock, net::ClientOptions client_options,
                 std::shared_ptr<platform::CredentialStore> store = nullptr);
  ~AccountManager();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Clock& clock() const { return clock_; }
  net::HttpClient& client() { return client_; }

  // Runs `f(const AccountState&)` under the read lock; keep it to copying values out.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  // Runs `f(AccountState&)` under the write lock, for changes outside account.json.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lk(mu_);
    return std::forward<F>(f)(state_);
  }

  // Runs `f(AccountState&)` under the write lock, then saves account.json before the lock is
  // released. The change stays in memory whatever the save gives; the caller decides what a
  // failed save means. An `f` that returns false changed nothing: nothing is saved. A changed
  // refresh token reaches the credential store afterwards.
  template <class F>
  Status write_and_save(F&& f) {
    Status saved;
    bool to_store = false;
    {
      std::unique_lock lk(mu_);
      const auto token_before = state_.persisted.refresh_token;
      const auto sign_outs_before = state_.sign_outs;
      if constexpr (std::is_same_v<decltype(f(state_)), bool>) {
        if (!std::forward<F>(f)(state_)) return saved;
      } else {
        std::forward<F>(f)(state_);
      }
      to_store = token_changed_locked(token_before, sign_outs_before);
      saved = save_locked();
    }
    if (to_store) settle_later();
    return saved;
  }

  // Resumes once the refresh token is in memory, or the store has been asked for it and
  // could not give it. Waits for the store only while the token is there and nowhere else.
  boost::asio::awaitable<void> refresh_token_ready();

  // Whether the refresh token can be had now; asks an unreachable store again (without
  // waiting) when the last try is kStoreRetryInterval old.
  TokenAvailability token_availability();

  // Retries an unreachable store kStoreRetries times, kStoreRetryInterval apart, on `timer`
  // (which outlives its pending waits).
  void retry_store_with(Timer& timer);

  // Resumes once every store call asked for so far has answered.
  boost::asio::awaitable<void> store_settled();

 private:
  // The state and the token's bookkeeping, shared with the store's thread, whose calls may
  // outlive the manager.
  struct Keeper;
  bool token_changed_locked(const std::optional<std::string>& before, uint64_t sign_outs_before);
  // Writes account.json: the token is left out once the store holds it.
  Status save_locked();
  void settle_later();

  std::filesystem::path data_dir_;
  const Clock& clock_;
  net::HttpClient client_;
  std::shared_ptr<Keeper> keeper_;
  std::shared_mutex& mu_;
  AccountState& state_;
  std::unique_ptr<CredentialWorker> vault_;
};

// The manager of the running program: 5 s to connect, 15 s per request; the refresh token in
// `store` when one is given.
std::shared_ptr<AccountManager> new_account_manager(const std::filesystem::path& data_dir, const Clock& clock,
                                                    std::shared_ptr<platform::CredentialStore> store = nullptr);

// ---- account.json --------------------------------------------------------------------------

// The empty record when the file is missing, unreadable or not a valid account file; nothing
// is logged and nothing is written.
Persisted load_account_file(const std::filesystem::path& data_dir);

// The record's text: pretty-printed, keys in their fixed order, raw UTF-8, no final newline.
std::string account_file_text(const Persisted& persisted);

// Creates the folder, then replaces account.json atomically with mode 0600. Callers hold the
// write lock (AccountManager::write_and_save).
Status save_account_file(const std::filesystem::path& data_dir, const Persisted& persisted);

// ---- accessors (copies under the read lock) -------------------------------------------------

std::optional<std::string> account_user_id(const AccountManager& account);
std::optional<std::string> account_device_uuid(const AccountManager& account);
// (display_name, avatar_url)
std::pair<std::optional<std::string>, std::optional<std::string>> account_profile_fields(const AccountManager& account);
// True exactly when a device uuid is present ("" included).
bool is_account_bound(const AccountManager& account);
bool account_has_ios(const AccountManager& account);
PublicKey account_device_public_key(const AccountManager& account);

// ---- device identity -----------------------------------------------------------------------

// device_key.bin when it holds exactly 32 bytes (used unchanged, never rewritten); otherwise
// 32 bytes from the secure random source, written atomically with mode 0600. When that write
// fails the key serves this run only, with a warning.
DeviceKey load_or_create_device_key(const std::filesystem::path& data_dir);

// The X25519 public key of a device key.
PublicKey device_public_key(const DeviceKey& key);

// 64 lower-case hexadecimal digits.
std::string public_key_text(const PublicKey& key);

// The host name trimmed of white space, or "Desktop" when none is left, the call fails or
// the name is not valid UTF-8.
std::string host_device_name(const platform::HostName& host);
std::string host_device_name();

// ---- access tokens -------------------------------------------------------------------------

inline constexpr std::chrono::seconds kTokenRenewMargin{60};
inline constexpr std::chrono::seconds kTokenDefaultLifetime{3600};

// A token with more than 60 s left: the cached one, or a new one from POST /auth/refresh with
// the stored refresh token (the new tokens and user id are stored, and saved to account.json).
// None when no token can be had: no refresh token, no answer, a refused or unreadable one.
boost::asio::awaitable<std::optional<std::string>> valid_access_token(AccountManager& account);

// The token with its expiry: the payload's `exp` (whole seconds since the epoch, clamped to
// the latest time the clock holds), else now + 3600 s.
AccessToken token_expiry_from_jwt(std::string token, const Clock& clock);

// The payload's `uid`: a number as its JSON text, a string trimmed (none when blank).
std::optional<std::string> user_id_from_jwt(std::string_view token);

}  // namespace nimbet::account
