// The map of the command cache (the manager's `command_results`): request id (byte for byte)
// to the reply envelope and when it was stored. Entries 120 whole seconds old or older are
// swept by every store; lookups ignore age.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"

namespace nimbet::phone {

inline constexpr std::chrono::seconds kCommandResultLifetime{120};

using CommandResultCache = std::map<std::string, std::pair<std::string, Clock::Mono>>;

void command_cache_store(CommandResultCache& cache, const std::string& request_id, std::string envelope,
                         Clock::Mono now);
std::optional<std::string> command_cache_lookup(const CommandResultCache& cache, const std::string& request_id);

}  // namespace nimbet::phone
