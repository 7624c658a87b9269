// Opening a menu from the phone parses the captured pane up to 40 times: a 200-line capture
// of agent output with the menu at its end.
#include <benchmark/benchmark.h>

#include <string>

#include "tmux/tmux_picker.h"

namespace {

std::string capture_of_200_lines() {
  std::string text;
  for (int i = 0; i < 190; ++i) {
    text += "  \u23BF  Read src/module_" + std::to_string(i) + ".cpp (" + std::to_string(40 + i) +
            " lines) \u2014 step " + std::to_string(i) + ". looked at the build\n";
  }
  text += "\n Select model\n";
  text += "  1. Opus 4  Most capable for complex work\n";
  text += "\u276F 2. Sonnet \u2714  Best for everyday tasks\n";
  text += "  3. Haiku  Fastest for quick answers\n";
  for (int i = 0; i < 5; ++i) text += "\n";
  return text;
}

void BM_ParsePickerOptions200Lines(benchmark::State& state) {
  const std::string text = capture_of_200_lines();
  for (auto _ : state) benchmark::DoNotOptimize(nimbet::tmux::parse_picker_options(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePickerOptions200Lines);

}  // namespace
