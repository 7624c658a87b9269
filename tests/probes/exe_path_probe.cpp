// Prints the running program's path as the desktop program reads it, once for each line read
// on standard input ("error: ..." when it cannot be read), so a test can move the file away
// while the program runs.
#include <iostream>
#include <string>

#include "platform/executable_path.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto p = nimbet::platform::LinuxExecutablePath().path();
    std::cout << (p ? p->string() : "error: " + p.error()) << std::endl;
  }
  return 0;
}
