// Signing this desktop in to an account and out again: by a one-time code sent to an e-mail
// address or phone number, or by a QR code the phone app scans; then the local sign-out.
//
// No lock is held while a request is under way. A sign-in stores its results under one write
// lock and saves account.json before releasing it; a failed step leaves the state as it was.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/error.h"

namespace nimbet::account {

inline constexpr std::string_view kCommandLogTarget = "app_lib::account";

// A save that failed after a change the command still reports as done goes to the log.
void warn_if_unsaved(const Status& saved);

struct BindStatus {
  bool bound = false;
  std::optional<std::string> device_uuid;
};
// {"bound":…,"device_uuid":…}, in that order.
nlohmann::ordered_json bind_status_json(const BindStatus& status);

struct BindStart {
  std::string code;
  std::string fingerprint;
  std::string qr_payload;  // compact {"code":…,"fp":…}
};

// What a change of account does to the phone link's pairing. The phone link sits above the
// account, so the program hands these in.
struct PairingReset {
  std::function<Status()> clear_pairing_secret;  // both pairing files, then the secret in memory
  std::function<void()> cancel_pending_pairing;
};

// POST /auth/otp/request; succeeds on any 2xx.
boost::asio::awaitable<Status> request_login_code(AccountManager& account, std::string target, uint32_t retry_count);

// Verifies the code, registers this device and fetches the roster, then stores the sign-in.
boost::asio::awaitable<Result<BindStatus>> complete_otp_login(AccountManager& account, std::string target,
                                                              std::string code);

// Asks for a bind code for the QR code; it becomes the pending code.
boost::asio::awaitable<Result<BindStart>> bind_start(AccountManager& account);

// Asks whether the phone took the pending code; a "consumed" answer stores the sign-in.
boost::asio::awaitable<Result<BindStatus>> bind_poll(AccountManager& account);

// Empties the account state (the device key stays) and saves; the state in memory is empty
// whatever the save gives. A failed save: "save account: " and the file error.
Status unbind(AccountManager& account);

// When a signed-in account was replaced by another one: forgets the pairing and cancels a
// pending one. A failure: "clear pairing: " and the store's text; nothing is cancelled then.
Status clear_pairing_on_account_change(const PairingReset& pairing, const std::optional<std::string>& before,
                                       const std::optional<std::string>& after);

// One percent-encoded path segment: every byte outside A-Z a-z 0-9 - . _ ~ as %XX; "." and
// ".." have their dots encoded too.
std::string path_segment(std::string_view text);

}  // namespace nimbet::account
