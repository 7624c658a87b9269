/*
 * Supplies the setup steps that need a desktop and leaves the rest to SetupCollaborators. The two
 * manager factories wrap the base versions and each adds one folder to the LocalFileScope shared
 * with the shell. The pet window steps reach their windows through the application handle, while
 * the tray is built on the host given to the constructor.
 */
#include "program/desktop_setup.h"

#include "core/embedded_file.h"
#include "desktop/pet_commands.h"
#include "desktop/tray.h"
#include "desktop/windows.h"
#include "pets/zededu_manager.h"
#include "platform/system_locale.h"

namespace nimbet::program {

DesktopSetup::DesktopSetup(Timer& timer, platform::WindowHost& windows, platform::TrayHost& tray,
                           std::filesystem::path runtime_dir, desktop::LocalFileScope& page_files)
    : SetupCollaborators(timer),
      windows_(windows),
      tray_(tray),
      runtime_dir_(std::move(runtime_dir)),
      page_files_(page_files) {}

void DesktopSetup::setup_pet_window(AppHandle& app) { desktop::setup_pet_window(app); }

// A timer on the window system's thread rather than a thread: every window call stays there.
void DesktopSetup::start_hit_test_thread(AppHandle& app) { desktop::start_hit_test(app); }

Status DesktopSetup::build_tray(AppHandle& app) {
  const auto icon = find_embedded(embedded_icon_files(), "tray.png");
  // An icon set without tray.png ends the step with a failed Status before the tray host is
  // touched.
  if (!icon) return fail("failed to load tray icon");
  const platform::LinuxSystemLocale locale;
  return desktop::build_tray(tray_, *icon, runtime_dir_, desktop::tray_language(desktop::process_env(), locale),
                             desktop::tray_actions(app));
}

std::shared_ptr<account::AccountManager> DesktopSetup::new_account_manager(const std::filesystem::path& data_dir,
                                                                          const Clock& clock) {
  page_files_.add_folder(data_dir / "avatar_cache");
  return SetupCollaborators::new_account_manager(data_dir, clock);
}

std::shared_ptr<pets::ZededuManager> DesktopSetup::new_zededu_manager(const std::filesystem::path& data_dir) {
  auto pets = SetupCollaborators::new_zededu_manager(data_dir);
  // The folder's path comes from the manager, so it can be opened to the pages only after the base
  // call has made one.
  page_files_.add_folder(pets->pets_dir());
  return pets;
}

}  // namespace nimbet::program
