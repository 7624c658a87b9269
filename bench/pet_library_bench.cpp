// The built-in refresh every start pays: both shipped packages read, hashed, unpacked and
// found up to date.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pets/zededu_builtin.h"

namespace fs = std::filesystem;

namespace {

void BM_EnsureBuiltinPetsUpToDate(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "nimbet-bench-pets-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path pets = fs::path(tmpl) / "pets";
  fs::create_directories(pets);
  const fs::path resource = NIMBET_BENCH_SOURCE_DIR;
  nimbet::pets::ensure_builtin_pets(pets, resource, std::nullopt);  // the first start installs
  for (auto _ : state) nimbet::pets::ensure_builtin_pets(pets, resource, std::nullopt);
  fs::remove_all(tmpl);
}
BENCHMARK(BM_EnsureBuiltinPetsUpToDate)->Unit(benchmark::kMillisecond);

}  // namespace
