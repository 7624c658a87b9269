// The user's default locale name ("en_US.UTF-8", "zh-CN"), or nothing when the lookup fails.
// Linux: LANG from /etc/locale.conf, else from /etc/default/locale.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbet::platform {

class SystemLocale {
 public:
  virtual ~SystemLocale() = default;
  virtual std::optional<std::string> default_locale() const = 0;
};

class LinuxSystemLocale final : public SystemLocale {
 public:
  LinuxSystemLocale();
  // Tests point it at other files.
  explicit LinuxSystemLocale(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
  std::optional<std::string> default_locale() const override;

 private:
  std::vector<std::filesystem::path> files_;
};

}  // namespace nimbet::platform
