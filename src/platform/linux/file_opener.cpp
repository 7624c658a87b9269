#include "platform/file_opener.h"

#include "platform/spawn_wait.h"

namespace nimbet::platform {

Status SpawnFileOpener::open_and_wait(const std::string& target) {
  auto exited = spawn_and_wait(program_, {target});
  if (!exited) return fail(exited.error());
  return {};
}

}  // namespace nimbet::platform
