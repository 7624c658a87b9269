// Placeholder until the launcher lands.
#include <cstdio>

int main() {
  std::fputs("nimbet-run: not built yet\n", stderr);
  return 1;
}
