// The desktop program's setup collaborators: the pet window, its hit-test loop and the tray
// (steps 2, 3 and 30, which --headless skips), and the folders whose files the pages may load.
#pragma once
#include <filesystem>

#include "desktop/web_content.h"
#include "platform/tray_host.h"
#include "platform/window_host.h"
#include "program/app_setup.h"

namespace nimbet::program {

class DesktopSetup final : public SetupCollaborators {
 public:
  // `runtime_dir` receives the tray's icon file. Everything handed in outlives setup.
  DesktopSetup(Timer& timer, platform::WindowHost& windows, platform::TrayHost& tray, std::filesystem::path runtime_dir,
               desktop::LocalFileScope& page_files);

  // Both act on the registered WindowHost.
  void setup_pet_window(AppHandle& app) override;
  void start_hit_test_thread(AppHandle& app) override;
  Status build_tray(AppHandle& app) override;
  // The account's avatar cache and the pet library's folder open to the pages.
  std::shared_ptr<account::AccountManager> new_account_manager(const std::filesystem::path& data_dir,
                                                               const Clock& clock) override;
  std::shared_ptr<pets::ZededuManager> new_zededu_manager(const std::filesystem::path& data_dir) override;

 private:
  platform::WindowHost& windows_;
  platform::TrayHost& tray_;
  std::filesystem::path runtime_dir_;
  desktop::LocalFileScope& page_files_;
};

}  // namespace nimbet::program
