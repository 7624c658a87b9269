/*
 * Answers a repeated phone request from the reply envelope kept for it. One function stores the
 * envelope with the current time, the other looks it up and transmits the same bytes.
 */
#include "phone/ble_command_cache.h"

#include "core/log.h"
#include "phone/ble_command_result_cache.h"
#include "phone/ble_send.h"

namespace nimbet::phone {

void remember_command_result(ble::BleManager& ble, const std::string& request_id,
                             const std::vector<uint8_t>& envelope) {
  const auto now = ble.clock().mono();
  ble.command_results().with([&](CommandResultCache& cache) {
    command_cache_store(cache, request_id, std::string(envelope.begin(), envelope.end()), now);
  });
}

boost::asio::awaitable<bool> idempotent_command(ble::BleManager& ble, std::string request_id) {
  // The lookup hands back a copy, so the send below can wait without holding on to the map.
  auto stored = ble.command_results().with(
      [&](const CommandResultCache& cache) { return command_cache_lookup(cache, request_id); });
  if (!stored) co_return false;
  log::get("app_lib::ble_manager::ble_command_cache")->info("[NT_TRACE][cmd:idempotent_replay] request_id={}",
                                                           request_id);
  // The kept bytes are a finished envelope, so they skip build_envelope and are not sealed anew.
  auto ignored = co_await transmit_envelope(ble, std::vector<uint8_t>(stored->begin(), stored->end()), 0);
  (void)ignored;
  co_return true;
}

}  // namespace nimbet::phone
