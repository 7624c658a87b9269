// Facts about the machine the program runs on that the agent tool installers need: where the
// running program is (the hook program ships beside it) and which shell runs the hook
// commands that the tools of the user's own home execute.
#pragma once
#include <filesystem>
#include <optional>

namespace nimbet::platform {

// How an agent tool of the native home runs a hook command line: through a POSIX `sh`, or
// through Windows' command interpreter (quoting after Windows' rules).
enum class CommandShell { Posix, Windows };

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The running program's file, or none when the system cannot say.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  virtual CommandShell native_shell() const = 0;
};

// /proc/self/exe; POSIX shell.
class LinuxHostFacts final : public HostFacts {
 public:
  std::optional<std::filesystem::path> executable_path() const override;
  CommandShell native_shell() const override { return CommandShell::Posix; }
};

}  // namespace nimbet::platform
