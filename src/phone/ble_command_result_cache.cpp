/*
 * Stores and finds reply envelopes in a map the caller passes in, along with the time, so no clock
 * is read here.
 */
#include "phone/ble_command_result_cache.h"

namespace nimbet::phone {

void command_cache_store(CommandResultCache& cache, const std::string& request_id, std::string envelope,
                         Clock::Mono now) {
  cache.insert_or_assign(request_id, std::pair{std::move(envelope), now});
  // The cast drops fractions: an entry aged 119.9 s counts as 119 and stays.
  std::erase_if(cache, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.second) >= kCommandResultLifetime;
  });
}

std::optional<std::string> command_cache_lookup(const CommandResultCache& cache, const std::string& request_id) {
  auto it = cache.find(request_id);
  if (it == cache.end()) return std::nullopt;
  return it->second.first;
}

}  // namespace nimbet::phone
