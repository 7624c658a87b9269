/*
 * Brings a BLE link from a scan to a verified connection and undoes the attempt when it fails. A
 * manual connect claims the Scanning state, scans under a time guard and leaves the choice of
 * peripheral to connect_select, which calls back into run_connect_flow for each candidate it
 * tries. That flow runs connect_peripheral under a limit of its own. State, task slots and channel
 * senders live in the shared BleManager, so order matters: characteristic, peripheral and receive
 * loop are in place before the handshake, and the keepalive starts last.
 */
#include "ble/ble_connect.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/ble_connect_select.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_runtime.h"
#include "ble/ble_session.h"
#include "ble/ble_targets.h"
#include "ble/pairing.h"
#include "ble/link_channels.h"
#include "core/log.h"
#include "core/task_handle.h"
#include "core/text.h"
#include "core/time_limit.h"
#include "core/unicode_case.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kConnectLogTarget); }

using Peripheral = std::shared_ptr<platform::BlePeripheral>;

// Takes the pointer by value so that the coroutine frame owns a share of the peripheral for as
// long as the request exists.
asio::awaitable<Status> ask_connect(Peripheral p) { co_return co_await p->connect(); }
asio::awaitable<Status> ask_disconnect(Peripheral p) { co_return co_await p->disconnect(); }

bool same_uuid(std::string_view a, std::string_view b) { return text::equals_ascii_ci(a, b); }

// Stops the task an earlier link left in `slot` before the new one starts, so the old one
// never touches the new link.
template <class Start>
void replace_task(const Locked<std::optional<TaskHandle>>& slot, Start start) {
  if (auto old = slot.exchange(std::nullopt)) old->cancel();
  slot.set(start());
}

// The function lives in this frame for as long as the replay it runs.
asio::awaitable<void> run_catch_up(BleManager::CatchUpFn catch_up, std::shared_ptr<BleManager> ble) {
  co_await catch_up(std::move(ble));
}

asio::awaitable<void> set_peripheral(BleManager& ble, Peripheral p) {
  auto guard = co_await ble.peripheral()->lock.acquire();
  ble.peripheral()->value = std::move(p);
}

asio::awaitable<void> drop_pair_code_sender(BleManager& ble) {
  // Declared outside the locked block, so the sender is destroyed only after the lock is released.
  std::optional<ChannelSender> old;
  {
    auto guard = co_await ble.pair_code_tx()->lock.acquire();
    old = std::exchange(ble.pair_code_tx()->value, std::nullopt);
  }
}

// The handshake with its reply channel in handshake_tx; both senders emptied afterwards.
asio::awaitable<Status> run_handshake(BleManager& ble, std::shared_ptr<LinkVerified> verified) {
  // The data key and the seqs value of an earlier link are reset before the new session exchanges
  // anything.
  ble.pairing()->forget_data_key();
  ble.seqs().set({});
  auto replies = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, kHandshakeReplyCapacity);
  // The sender is published before session_handshake starts, so a reply can be routed to this
  // channel from the first exchange on.
  ble.handshake_tx().set(ChannelSender::open(replies));
  auto result = co_await session_handshake(ble, replies, std::move(verified));
  ble.handshake_tx().set(std::nullopt);
  co_await drop_pair_code_sender(ble);
  co_return result;
}

asio::awaitable<void> send_notice(std::shared_ptr<BleManager> ble, ConnectedDevice device) {
  if (!ble->device_seen_tx()) co_return;
  // A recorder that is gone drops the notice.
  (void)co_await ble->device_seen_tx()->async_send(boost::system::error_code(), std::move(device),
                                                   asio::as_tuple(asio::use_awaitable));
}

Status link_still_up(const BleManager& ble) {
  if (ble.state() != BleState::Connected) return fail("link lost after handshake");
  return {};
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out;
}

// The scan around a selection. A selection error is the result; a failed stop after a
// successful selection is only logged: the link it brought up stays.
asio::awaitable<Status> scan_and_select(std::shared_ptr<BleManager> ble, std::shared_ptr<platform::BleAdapter> adapter,
                                        std::optional<std::vector<std::string>> saved, std::string_view mode) {
  // `mode` is a view held across suspensions, so its text must outlive this coroutine; both
  // callers pass literals.
  if (auto started = co_await adapter->start_scan({}); !started) {
    logger()->warn("[NT_TRACE][desktop_ble:scan_start_failed] mode={} err={}", mode, started.error());
    co_return started;
  }
  auto selected = co_await connect_select(ble, adapter, std::move(saved));
  // Reached after a failed selection too, so the scan is asked to stop whichever way the selection
  // went.
  if (auto stopped = co_await adapter->stop_scan(); !stopped) {
    logger()->warn("[NT_TRACE][desktop_ble:scan_stop_failed] mode={} err={}", mode, stopped.error());
  }
  co_return selected;
}

}  // namespace

bool is_likely_name(std::string_view name) { return text::unicode_lower(name).find("nimbet") != std::string::npos; }

bool is_nil_uuid(std::string_view address) {
  const auto t = text::trim(address);
  if (t.empty()) return true;
  const auto lower = text::ascii_lower(t);
  return lower == "00000000-0000-0000-0000-000000000000" || lower == "00:00:00:00:00:00";
}

asio::awaitable<Result<std::shared_ptr<platform::BleAdapter>>> first_adapter(BleManager& ble) {
  // guard_scan_attempt clears this cache after a timeout, which makes the next call list the
  // adapters again.
  if (auto cached = ble.adapter().get()) co_return cached;
  auto listed = co_await ble.central()->adapters();
  if (!listed) co_return fail(listed.error());
  if (listed->empty()) co_return fail("No BLE adapter found");
  auto adapter = listed->front();
  ble.adapter().set(adapter);
  co_return adapter;
}

asio::awaitable<Status> connect_by_discovery(std::shared_ptr<BleManager> ble) {
  auto adapter = co_await first_adapter(*ble);
  if (!adapter) co_return fail(adapter.error());
  logger()->info("[NT_TRACE][desktop_ble:connect_scan_start] mode=discovery");
  co_return co_await scan_and_select(ble, *adapter, std::nullopt, "discovery");
}

asio::awaitable<Status> connect_by_saved_address(std::shared_ptr<BleManager> ble, std::vector<std::string> addresses) {
  auto adapter = co_await first_adapter(*ble);
  if (!adapter) co_return fail(adapter.error());
  std::vector<std::string> valid;
  for (const auto& a : addresses) {
    if (!is_nil_uuid(a)) valid.push_back(a);
  }
  if (valid.empty()) {
    logger()->warn("[NT_TRACE][desktop_ble:connect_saved_address_invalid] addresses={} fallback=discovery",
                   joined(addresses));
    co_return co_await connect_by_discovery(ble);
  }
  logger()->info("[NT_TRACE][desktop_ble:connect_scan_start] mode=saved_address count={} addresses={}", valid.size(),
                 joined(valid));
  co_return co_await scan_and_select(ble, *adapter, std::move(valid), "saved_address");
}

asio::awaitable<Status> run_connect_flow(std::shared_ptr<BleManager> ble, Peripheral peripheral) {
  abort_link_tasks(*ble);
  set_ble_state(*ble, BleState::Connecting);
  // An empty `done` means the limit passed; otherwise it holds the flow's own Status. The "45s" in
  // the message is written out by hand and must follow kConnectFlowLimit.
  auto done = co_await within(ble->timer(), kConnectFlowLimit, connect_peripheral(ble, peripheral));
  const Status result = done ? std::move(*done) : fail("connect flow timed out after 45s");
  // Success leaves the tasks and slots to the live link. On failure the disconnect below gets its
  // own limit and its outcome is ignored, so an unresponsive peripheral does not decide whether
  // the cleanup runs.
  if (result) co_return result;
  (void)co_await within(ble->timer(), kFlowDisconnectLimit, ask_disconnect(peripheral));
  abort_link_tasks(*ble);
  // run_handshake empties both senders when it returns, but a flow stopped by the time limit may
  // not get that far, so they are emptied here as well.
  ble->handshake_tx().set(std::nullopt);
  co_await drop_pair_code_sender(*ble);
  co_await set_peripheral(*ble, nullptr);
  ble->rx_char().set(std::nullopt);
  // Set last, once the slots are empty, so that Disconnected is not announced while remains of the
  // attempt are still in place.
  set_ble_state(*ble, BleState::Disconnected);
  co_return result;
}

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> connect_peripheral(std::shared_ptr<BleManager> ble, Peripheral peripheral) {
  const std::string id = peripheral->id();
  auto log = logger();
  log->info("[NT_TRACE][desktop_ble:step] phase=connect_begin id={}", id);
  auto connected = co_await within(ble->timer(), kConnectRequestLimit, ask_connect(peripheral));
  if (!connected) {
    log->warn("[NT_TRACE][desktop_ble:step] phase=connect_timeout id={} after=5s", id);
    co_return fail("connect timed out");
  }
  if (!*connected) {
    log->warn("[NT_TRACE][desktop_ble:step] phase=connect_error id={} err={}", id, connected->error());
    co_return fail(connected->error());
  }
  log->info("[NT_TRACE][desktop_ble:step] phase=connect_ok id={}", id);
  if (auto discovered = co_await peripheral->discover_services(); !discovered) co_return discovered;
  auto listed = co_await peripheral->characteristics();
  if (!listed) co_return fail(listed.error());
  auto chars = std::move(*listed);
  // unique removes only neighbours, so equal entries are first sorted together. The order also
  // settles which characteristic `find` returns when the same UUID text occurs under several
  // services: the one with the smallest service_uuid.
  std::sort(chars.begin(), chars.end(), [](const auto& a, const auto& b) {
    return std::tie(a.uuid, a.service_uuid, a.properties) < std::tie(b.uuid, b.service_uuid, b.properties);
  });
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  if (log->should_log(spdlog::level::info)) {
    std::vector<std::string> uuids;
    for (const auto& c : chars) uuids.push_back(text::ascii_lower(c.uuid));
    log->info("[NT_TRACE][desktop_ble:step] phase=services_discovered id={} char_count={} uuids=[{}]", id,
              chars.size(), joined(uuids));
  }
  auto find = [&](std::string_view uuid) { 
    return std::find_if(chars.begin(), chars.end(), [&](const auto& c) { return same_uuid(c.uuid, uuid); });
  };
  const auto rx = find(platform::kNusRxUuid);
  if (rx == chars.end()) co_return fail("RX characteristic not found");
  const auto tx = find(platform::kNusTxUuid);
  if (tx == chars.end()) co_return fail("TX characteristic not found");
  if (auto subscribed = co_await peripheral->subscribe(*tx); !subscribed) co_return subscribed;
  log->info("[NT_TRACE][desktop_ble:step] phase=subscribed id={} starting_handshake", id);

  ble->max_payload().set(kLinkMaxPayload);
  ble->rx_char().set(*rx);
  co_await set_peripheral(*ble, peripheral);
  set_ble_state(*ble, BleState::Handshaking);
  const auto executor = co_await asio::this_coro::executor;
  // Shared by the receive loop and the handshake, and false when both start.
  auto verified = std::make_shared<LinkVerified>(false);
  // The receive loop has to run while the handshake waits, so it is spawned before run_handshake
  // is awaited.
  replace_task(ble->receive_task(), [&] { return spawn_cancellable(executor, ble_receive_loop(ble, peripheral, verified)); });

  if (auto shaken = co_await run_handshake(*ble, verified); !shaken) {
    log->warn("[NT_TRACE][desktop_ble:step] phase=handshake_failed id={} err={}", id, shaken.error());
    co_return fail("handshake failed: " + shaken.error());
  }
  log->info("[NT_TRACE][desktop_ble:step] phase=handshake_ok id={}", id);
  set_ble_state(*ble, BleState::Connected);
  // Stamped at connect so that last_rx does not carry a time from an earlier link.
  ble->last_rx().set(ble->clock().mono());

  // The catch-up may outlast any connect limit: it runs as a task of the link.
  if (auto catch_up = ble->catch_up()) {
    replace_task(ble->replay_task(), [&] { return spawn_cancellable(executor, run_catch_up(catch_up, ble)); });
  }

  auto props = co_await peripheral->properties();
  // Unreadable or absent properties only skip the reconnect target and the notice; the connect
  // itself goes on.
  if (props && *props) {
    // Reading the properties suspends, and a link lost meanwhile must not become the reconnect
    // target.
    if (auto up = link_still_up(*ble); !up) co_return up;
    const auto& p = **props;
    remember_reconnect_target(*ble, p.address);
    co_await send_notice(ble, {p.local_name.value_or("Unknown"), p.address});
  }
  // Checked again because sending the notice can suspend too; on a failure no keepalive is
  // started, and run_connect_flow undoes the attempt.
  if (auto up = link_still_up(*ble); !up) co_return up;
  replace_task(ble->keepalive_task(), [&] { return spawn_cancellable(executor, keepalive_loop(ble, peripheral, *rx)); });
  log->info("BLE connected (handshake OK), max_payload={}", kLinkMaxPayload);
  co_return Status{};
}
#pragma GCC diagnostic pop

asio::awaitable<Status> start_manual_connect(std::shared_ptr<BleManager> ble) {
  // `was` is the state before the claim: only from Disconnected does this call own the Scanning
  // state and go on.
  const BleState was = claim_scanning(*ble);
  logger()->info("[NT_TRACE][desktop_ble:manual_connect] requested current_state={}", ble_state_debug_name(was));
  if (was == BleState::Connected) co_return Status{};
  if (was != BleState::Disconnected) {
    logger()->warn("[NT_TRACE][desktop_ble:manual_connect] rejected reason=already_in_progress state={}",
                   ble_state_debug_name(was));
    co_return fail(connection_in_progress(was));
  }
  auto result = co_await guard_scan_attempt(ble, connect_by_discovery(ble));
  // Failures such as a missing adapter or a scan that did not start return while the state is
  // still Scanning; without this reset, later connects would be refused as already in progress.
  // Any other state is left as it was set elsewhere.
  if (!result && ble->state() == BleState::Scanning) set_ble_state(*ble, BleState::Disconnected);
  co_return result;
}

asio::awaitable<Status> guard_scan_attempt(std::shared_ptr<BleManager> ble, asio::awaitable<Status> attempt) {
  // The limit leaves room for a late candidate: one tried at 29 s of the 30 s selection may take
  // 45 s to connect and 5 s to disconnect, ending at 79 s.
  auto done = co_await within(ble->timer(), kScanAttemptLimit, std::move(attempt));
  if (done) co_return std::move(*done);
  logger()->warn("[NT_TRACE][desktop_ble:scan_attempt_wedged] timeout=120s \u2014 resetting adapter session");
  ble->adapter().set(nullptr);
  co_await mark_disconnected(*ble, true);
  co_return fail("scan/connect attempt timed out; BLE adapter session reset");
}

}  // namespace nimbet::ble
