// libFuzzer target of the zip reader: opens the input as an archive and reads every entry
// into memory, without and with a password, through the name normalisation. Nothing is
// written to disk; the limits keep bombs short.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pets/zip/zip_names.h"
#include "pets/zip/zip_reader.h"

namespace {

using namespace nimbet::pets::zip;

ReadLimits fuzz_limits() {
  ReadLimits l;
  l.max_entries = 4096;
  l.max_entry_size = 8u << 20;
  l.max_total_size = 16u << 20;
  l.max_ratio = 1000;
  l.ratio_floor = 1u << 20;
  l.decoder_memory = 64u << 20;
  return l;
}

void read_every_entry(Bytes input, std::optional<std::string_view> password) {
  auto archive = Archive::open(input, fuzz_limits());
  if (!archive) return;
  std::vector<uint8_t> buf(64 * 1024);
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const Entry& e = archive->entries()[i];
    (void)enclosed_components(e.name);
    (void)is_folder_name(e.name);
    auto stream = archive->open_entry(i, password);
    if (!stream) continue;
    for (;;) {
      auto n = stream->read(buf);
      if (!n) {
        if (n.error().kind == Failure::Limit) return;
        break;
      }
      if (*n == 0) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  read_every_entry(input, std::nullopt);
  read_every_entry(input, "pw");
  return 0;
}
