// Placeholder until the hook program lands: never fails the calling tool.
#include <cstdio>

int main() {
  std::fputs("nimbet-hook: not built yet\n", stderr);
  std::fputs("{}", stdout);
  return 0;
}
