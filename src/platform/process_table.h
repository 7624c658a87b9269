// The process table: existence, parent and name of a process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace nimbet::platform {

struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> parent;  // none for pid 0 or when unreadable
  std::string name;                // executable name ("" for pid 0)
  // The name of the file it runs, when that differs from `name` or `name` was cut (a program
  // started through a link such as x-terminal-emulator; names longer than 15 bytes); "" when
  // unknown.
  std::string program;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Pid 0 is always present, with no name and no parent (agent hooks report it).
  virtual std::optional<ProcessInfo> lookup(uint32_t pid) const = 0;
  virtual bool exists(uint32_t pid) const { return lookup(pid).has_value(); }
};

// Reads /proc/<pid>/stat (parent: field 4, read after the last ')' since a name may hold
// spaces and parentheses), /proc/<pid>/comm and the target of /proc/<pid>/exe.
class LinuxProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessInfo> lookup(uint32_t pid) const override;
  bool exists(uint32_t pid) const override;
};

}  // namespace nimbet::platform
