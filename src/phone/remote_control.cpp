/*
 * Builds the answers to the phone's terminal commands and the active-pet notice, and hands each to
 * transmit_envelope. Control and cancel results share answer_with_control_result, which also
 * stores the envelope under its request id; picker options and the active pet are built and sent
 * directly. The senders return nothing to their callers: a command that failed and an answer that
 * could not be delivered are reported separately, so one request can show two toasts.
 */
#include "phone/remote_control.h"

#include "core/log.h"
#include "phone/ble_command_cache.h"
#include "phone/ble_send.h"
#include "wire/replies.h"
#include "wire/envelope.h"

namespace nimbet::phone {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get("app_lib::remote_control"); }

// The view points into the caller's string, so the optional must outlive its use.
std::string_view or_dash(const std::optional<std::string>& error) { return error ? std::string_view(*error) : "-"; }

// Shows nothing when no toast function is set; the log lines of the callers do not depend on it.
void toast(const app::AppHandle& app, const TerminalErrors& errors, std::string_view title, std::string_view error,
           std::string_view tone) {
  if (errors.toast) errors.toast(app, title, error, tone);
}

// Also called when there is no error, so a classifier must accept an empty optional. Without a
// classifier an error gives 7 and no error gives 0.
int32_t kind_of(const TerminalErrors& errors, const std::optional<std::string>& error) {
  return errors.classify ? errors.classify(error) : (error ? 7 : 0);
}

// Builds the control result envelope, keeps it under the request id, sends it.
asio::awaitable<Status> answer_with_control_result(ble::BleManager& ble, const TerminalErrors& errors,
                                                   const std::string& request_id, bool ok,
                                                   const std::optional<std::string>& error,
                                                   const std::optional<std::string>& restored) {
  const std::string reply = wire::build_control_result(request_id, ok, error, restored, kind_of(errors, error));
  auto envelope = build_envelope(ble, reply, wire::EnvelopeType::ControlResult, wire::EnvelopeFlags::kNone, false);
  // Nothing is stored when the envelope cannot be built, so the cache never holds an answer that
  // does not exist.
  if (!envelope) co_return fail(envelope.error());
  // Must come before the send, which moves the envelope away. It also means the answer stays
  // stored when the send fails.
  remember_command_result(ble, request_id, *envelope);
  co_return co_await transmit_envelope(ble, std::move(*envelope), 0);
}

}  // namespace

asio::awaitable<void> send_control_result(const app::AppHandle& app, ble::BleManager& ble,
                                          const TerminalErrors& errors, std::string request_id, Status outcome) {
  const std::optional<std::string> error = outcome ? std::nullopt : std::optional(outcome.error());
  logger()->info("[NT_TRACE][tmux:control_result] request_id={} ok={} error={}", request_id, outcome.has_value(),
                 or_dash(error));
  // Shown before the answer is sent, so the desktop user sees the failure even if the phone cannot
  // be reached.
  if (error) toast(app, errors, "远程控制失败", *error, "error");
  Status sent = co_await answer_with_control_result(ble, errors, request_id, outcome.has_value(), error, std::nullopt);
  if (!sent) {
    toast(app, errors, "远程控制结果回传失败", sent.error(), "warning");
    logger()->warn("BLE send TerminalControlResult failed request_id={} error={}", request_id, sent.error());
  }
}

asio::awaitable<void> send_picker_options(const app::AppHandle& app, ble::BleManager& ble,
                                          const TerminalErrors& errors, std::string request_id, std::string command,
                                          Result<std::vector<wire::PickerOption>> outcome) {
  const std::optional<std::string> error = outcome ? std::nullopt : std::optional(outcome.error());
  if (error) toast(app, errors, "远程选项读取失败", *error, "error");
  logger()->info("[NT_TRACE][tmux:picker_options] request_id={} command={} ok={} error={}", request_id, command,
                 outcome.has_value(), or_dash(error));
  // A failed outcome is sent as an empty option list together with the error text and its class,
  // so the phone gets an answer either way.
  const std::string reply =
      wire::build_picker_options(request_id, command, outcome.has_value(),
                                 outcome ? *outcome : std::vector<wire::PickerOption>{}, error, kind_of(errors, error));
  auto envelope = build_envelope(ble, reply, wire::EnvelopeType::PickerOptions, wire::EnvelopeFlags::kNone, false);
  // Starts as a failure. If building failed with "seal envelope: x", that text stays and is
  // reported below as the delivery error; if it succeeded, the empty text is replaced by the
  // result of the send.
  Status sent = fail(envelope ? std::string() : envelope.error());
  if (envelope) sent = co_await transmit_envelope(ble, std::move(*envelope), 0);
  if (!sent) {
    toast(app, errors, "远程选项结果回传失败", sent.error(), "warning");
    logger()->warn("BLE send TerminalPickerOptions failed request_id={} error={}", request_id, sent.error());
  }
}

// Builds and sends like the picker options, but nobody on the phone asked for it, so a failure
// shows no toast.
asio::awaitable<void> push_active_pet_to_phone(ble::BleManager& ble, std::string pet_id, int64_t user_pet_id) {
  auto envelope = build_envelope(ble, wire::encode_active_pet(pet_id, user_pet_id), wire::EnvelopeType::ActivePet,
                                 wire::EnvelopeFlags::kNone, false);
  Status sent = fail(envelope ? std::string() : envelope.error());
  if (envelope) sent = co_await transmit_envelope(ble, std::move(*envelope), 0);
  if (!sent) logger()->info("[zededu] active-pet push not delivered: {}", sent.error());
}

asio::awaitable<void> send_cancel_result(const app::AppHandle& app, ble::BleManager& ble,
                                         const TerminalErrors& errors, std::string request_id, CancelOutcome outcome) {
  // Logs only whether an input line was restored, not its text, which is whatever the user had
  // typed.
  logger()->info("[NT_TRACE][tmux:cancel_result] request_id={} ok={} restored={} error={}", request_id, outcome.ok,
                 outcome.restored.has_value(), or_dash(outcome.error));
  if (outcome.error) toast(app, errors, "远程中断失败", *outcome.error, "error");
  // The restored line travels in the same control result as the outcome, and is stored with it
  // under the request id.
  Status sent =
      co_await answer_with_control_result(ble, errors, request_id, outcome.ok, outcome.error, outcome.restored);
  if (!sent) {
    toast(app, errors, "远程控制结果回传失败", sent.error(), "warning");
    logger()->warn("BLE send cancel result failed request_id={} error={}", request_id, sent.error());
  }
}

}  // namespace nimbet::phone
