// Launch at login: the autostart entry named by the application identifier, starting the
// running program's file with no arguments.
#pragma once
#include "app/lib.h"
#include "core/error.h"
#include "platform/autostart_store.h"
#include "platform/executable_path.h"

namespace nimbet::app {

// The entry: "Cannot determine app path: {}" or "autostart init failed: {}".
Result<platform::AutostartEntry> autostart_entry(const platform::ExecutablePath& exe, platform::AutostartStore& store);

// True only when the entry is there and switched on; every failure reads as false.
bool autostart_enabled(const platform::ExecutablePath& exe, platform::AutostartStore& store);

// Writes or removes the entry: the entry's error, "Enable autostart failed: {}" or
// "Disable autostart failed: {}" with the system's text.
Status autostart_set(const platform::ExecutablePath& exe, platform::AutostartStore& store, bool enabled);

// The named commands: the registered ExecutablePath and AutostartStore, else the Linux ones.
Reply autostart_enabled_command(Invocation& call);
Reply autostart_set_command(Invocation& call);

}  // namespace nimbet::app
