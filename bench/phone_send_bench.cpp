// The state push queue sends one batch every 250 ms: 30 typical payloads are stamped, grouped
// into parts of at most 3072 bytes (the group is re-encoded after every append), deflated,
// sealed and written as chunks to a link that acknowledges every write at once.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "core/clock.h"
#include "core/timer.h"
#include "phone/ble_send.h"

namespace {

using namespace nimbet;

// A link without radio time: every call completes without suspending, so the loop measures the
// work of sending alone. Written data is counted and dropped.
class AckingPhone final : public platform::BlePeripheral {
 public:
  std::string id() const override { return "AA:BB:CC:DD:EE:FF"; }
  boost::asio::awaitable<Result<bool>> is_connected() override { co_return true; }
  boost::asio::awaitable<Status> disconnect() override { co_return Status{}; }
  boost::asio::awaitable<Status> write(const platform::BleCharacteristic&, std::vector<uint8_t> data) override {
    bytes += data.size();
    co_return Status{};
  }
  std::size_t bytes = 0;
};

// The manager's environment needs a central. This one reports no adapters, as the benchmark puts
// the connected phone in place by hand.
class NoCentral final : public platform::BleCentral {
 public:
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<platform::BleAdapter>>>> adapters() override {
    co_return std::vector<std::shared_ptr<platform::BleAdapter>>{};
  }
};

std::string typical_payload(int i) {
  // i % 6 completes the id with 10 to 15, so 30 payloads fall into six sessions of five each,
  // while ts and the message id differ in every payload: payloads 0 and 6 share a session but not
  // a message.
  nlohmann::json p = {{"session_id", "4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f" + std::to_string(10 + i % 6)},
                      {"state", "working"},
                      {"ts", 1700000000123 + i},
                      {"controllable", true},
                      {"pending_approvals", 0},
                      {"turn_start", false},
                      {"transcript_message_id", "msg_01HZX" + std::to_string(i)},
                      {"transcript_message_text", "I'll run the test suite to check the change before committing it."},
                      {"transcript_message_role", "assistant"},
                      {"cmd", "Bash"},
                      {"msg_kind", "tool"},
                      {"msg", "npm test -- --watch=false"},
                      {"src", "claude"},
                      {"src_abbr", "CC"},
                      {"cwd", "/home/dev/projects/nimbet"}};
  return p.dump() + "\n";
}

void BM_SendStateBatch30(benchmark::State& state) {
  boost::asio::io_context io;
  // The manager is given *timer, not the owning pointer, so the timer has to outlive it; as the
  // earlier local it is destroyed later.
  auto timer = make_asio_timer(io);
  const auto dir = std::filesystem::temp_directory_path() / "nimbet-phone-send-bench";
  auto ble = std::make_shared<ble::BleManager>(
      nullptr, nullptr, std::make_shared<ble::PairingStore>(dir / "pairing", "bench", std::nullopt),
      account::new_account_manager(dir / "account", SystemClock::instance()), nullptr,
      ble::LinkEnvironment{SystemClock::instance(), *timer, std::make_shared<NoCentral>()});
  auto phone = std::make_shared<AckingPhone>();
  {
    // The phone is set under the peripheral's lock, and the end of the block releases the guard
    // before the first send starts.
    auto guard = ble->peripheral()->lock.try_acquire();
    ble->peripheral()->value = phone;
  }
  // The characteristic, payload limit, key and state are set by hand in place of a real
  // connection, so sending finds a link that is ready.
  ble->rx_char().set(platform::BleCharacteristic{"rx", "svc", platform::kBleWrite, "rx"});
  ble->max_payload().set(509);
  ble->data_key().set(ble::DataKey{});
  ble::set_ble_state(*ble, ble::BleState::Connected);
  std::vector<std::string> payloads;
  for (int i = 0; i < 30; ++i) payloads.push_back(typical_payload(i));

  for (auto _ : state) {
    // co_spawn only queues the batch; run() carries it out and returns when no work is left. That
    // leaves the context stopped, so without restart() every later run() would return at once and
    // its batch would stay unsent.
    boost::asio::co_spawn(io, phone::send_state_batch(*ble, payloads, 0), boost::asio::detached);
    io.restart();
    io.run();
  }
  state.counters["bytes_per_batch"] =
      benchmark::Counter(static_cast<double>(phone->bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendStateBatch30);

}  // namespace
