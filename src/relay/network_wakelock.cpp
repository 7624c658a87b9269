// The keep-awake request held while the relay stream is up.
#include "core/log.h"
#include "relay/network_transport.h"

namespace nimbet::relay {

namespace {
constexpr std::string_view kTarget = "app_lib::network_wakelock";
}

void NetworkTransport::acquire_wake_lock() {
  auto request = options_.keep_awake->acquire();
  if (!request) {
    log::get(kTarget)->warn("[NT_TRACE][net:wakelock] acquire failed: {}", request.error());
    return;
  }
  std::unique_ptr<platform::KeepAwakeRequest> previous;
  {
    std::lock_guard lk(wake_mu_);
    previous = std::exchange(wake_lock_, std::move(*request));
    previous.reset();  // ended after the new one is made, under the lock
  }
  log::get(kTarget)->info("[NT_TRACE][net:wakelock] acquired (idle sleep blocked)");
}

void NetworkTransport::release_wake_lock(std::string_view reason) {
  {
    std::lock_guard lk(wake_mu_);
    if (!wake_lock_) return;
    wake_lock_.reset();
  }
  log::get(kTarget)->info("[NT_TRACE][net:wakelock] released ({})", reason);
}

bool NetworkTransport::holds_wake_lock() const {
  std::lock_guard lk(wake_mu_);
  return wake_lock_ != nullptr;
}

}  // namespace nimbet::relay
