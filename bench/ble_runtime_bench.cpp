// Reading one envelope from a paired phone: a sealed 200-byte Command opened and converted,
// the work of every command the phone sends.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "account/account.h"
#include "ble/ble_crypto.h"
#include "ble/ble_manager.h"
#include "ble/ble_runtime.h"
#include "ble/pairing.h"
#include "core/clock.h"
#include "core/timer.h"
#include "proto/tandri.pb.h"

namespace {

// The command is built, serialised and sealed once before the loop, so the timing covers
// decode_inbound_envelope alone.
void BM_DecodeSealedCommand(benchmark::State& state) {
  using namespace nimbet;
  boost::asio::io_context io;
  // The io_context is never run, so no timer made on it can fire during the measurement.
  auto timer = make_asio_timer(io);
  ble::Secret secret;
  secret.fill(0x42);
  const auto dir = std::filesystem::temp_directory_path() / "nimbet-bench-decode";
  // The store gets the same secret that derive_data_key takes below. With two different secrets
  // the envelope would be sealed under a key that does not match the pairing.
  auto pairing = std::make_shared<ble::PairingStore>(dir, "00000000-0000-4000-8000-000000000000", secret);
  auto account = account::new_account_manager(dir, SystemClock::instance());
  auto manager = std::make_shared<ble::BleManager>(nullptr, nullptr, pairing, account, nullptr,
                                                   ble::LinkEnvironment{SystemClock::instance(), *timer, nullptr});
  tandri::Command command;
  command.set_request_id("req-1");
  command.mutable_terminal_send()->set_ai_session_id("session-1");
  // The 170 characters leave about 30 bytes for the two ids and the protobuf framing; the label
  // reports the size actually reached.
  command.mutable_terminal_send()->set_text(std::string(200 - 30, 'x'));
  const std::string plain = command.SerializeAsString();
  const auto sealed = *ble::seal_payload(ble::derive_data_key(secret), std::vector<uint8_t>(plain.begin(), plain.end()));
  // These two bytes stay outside the sealed part and must come before it.
  std::vector<uint8_t> envelope{0x04, 0x04};
  envelope.insert(envelope.end(), sealed.begin(), sealed.end());
  for (auto _ : state) benchmark::DoNotOptimize(ble::decode_inbound_envelope(envelope, *manager));
  state.SetLabel(std::to_string(plain.size()) + "-byte Command");
}
BENCHMARK(BM_DecodeSealedCommand);

}  // namespace
