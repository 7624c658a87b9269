// Where "start at login" is kept. Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop ($XDG_CONFIG_HOME only when absolute, else
// ~/.config). The fake in platform/fake keeps it in memory.
#pragma once
#include <filesystem>
#include <string>

#include "core/error.h"

namespace nimbet::platform {

struct AutostartEntry {
  std::string name;               // the application identifier
  std::string title;              // the product name
  std::filesystem::path program;  // started with no arguments
};

class AutostartStore {
 public:
  virtual ~AutostartStore() = default;
  // Whether the entry can be stored at all; the reason when not.
  virtual Status accepts(const AutostartEntry& entry) = 0;
  // True only when the entry is there and not switched off by the desktop.
  virtual Result<bool> enabled(const AutostartEntry& entry) = 0;
  // Writes the entry whole; errors carry the system's text.
  virtual Status enable(const AutostartEntry& entry) = 0;
  // Removes it; an entry that is not there is no error.
  virtual Status disable(const AutostartEntry& entry) = 0;
};

class XdgAutostartStore final : public AutostartStore {
 public:
  Status accepts(const AutostartEntry& entry) override;
  Result<bool> enabled(const AutostartEntry& entry) override;
  Status enable(const AutostartEntry& entry) override;
  Status disable(const AutostartEntry& entry) override;

  // The file of `name`, from the environment at each call; an error when neither
  // XDG_CONFIG_HOME nor HOME gives a folder.
  static Result<std::filesystem::path> entry_path(const std::string& name);
};

// The Exec value for `program` with no arguments: the path in double quotes with ", `, $ and
// \ escaped, then the string escaping of a desktop entry (each \ doubled) and % as %%. A
// path holding "=" or a control character cannot be written.
Result<std::string> desktop_exec_value(const std::string& program);

// The whole desktop entry for `entry` (see desktop_exec_value for its failures).
Result<std::string> autostart_desktop_entry(const AutostartEntry& entry);

}  // namespace nimbet::platform
