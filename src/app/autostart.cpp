/*
 * Turns the running program's path into an autostart entry and asks a store to query, write or
 * remove it. Both commands pick the registered path source and store, then call the plain
 * functions, which build the entry anew on each call and touch the store's state only once it has
 * accepted that entry.
 */
#include "app/autostart.h"

#include "app/app_config.h"

namespace nimbet::app {

namespace {

std::shared_ptr<platform::ExecutablePath> exe_of(AppHandle& app) {
  // A registered object wins; otherwise a new Linux one is made for this call and not registered.
  if (auto e = app.try_state<platform::ExecutablePath>()) return e;
  return std::make_shared<platform::LinuxExecutablePath>();
}

std::shared_ptr<platform::AutostartStore> store_of(AppHandle& app) {
  if (auto s = app.try_state<platform::AutostartStore>()) return s;
  return std::make_shared<platform::XdgAutostartStore>();
}

}  // namespace

Result<platform::AutostartEntry> autostart_entry(const platform::ExecutablePath& exe, platform::AutostartStore& store) {
  auto path = exe.path();
  if (!path) return fail("Cannot determine app path: " + path.error());
  platform::AutostartEntry entry{std::string(kAppIdentifier), std::string(kProductName), *path};
  if (auto st = store.accepts(entry); !st) return fail("autostart init failed: " + st.error());
  return entry;
}

bool autostart_enabled(const platform::ExecutablePath& exe, platform::AutostartStore& store) {
  auto entry = autostart_entry(exe, store);
  if (!entry) return false;
  auto on = store.enabled(*entry);
  // A failed query and a false answer both end as false.
  return on && *on;
}

Status autostart_set(const platform::ExecutablePath& exe, platform::AutostartStore& store, bool enabled) {
  auto entry = autostart_entry(exe, store);
  if (!entry) return fail(entry.error());
  if (enabled) {
    if (auto st = store.enable(*entry); !st) return fail("Enable autostart failed: " + st.error());
  } else {
    if (auto st = store.disable(*entry); !st) return fail("Disable autostart failed: " + st.error());
  }
  return {};
}

Reply autostart_enabled_command(Invocation& call) {
  // The temporary shared pointers live until the full expression ends, so the references passed on
  // stay valid.
  return std::string(autostart_enabled(*exe_of(call.app), *store_of(call.app)) ? "true" : "false");
}

Reply autostart_set_command(Invocation& call) {
  if (auto st = autostart_set(*exe_of(call.app), *store_of(call.app), call.args.boolean("enabled")); !st) {
    return fail(st.error());
  }
  return reply_null();
}

}  // namespace nimbet::app
