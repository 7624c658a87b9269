// The desktop program's fixed configuration.
#pragma once
#include <string_view>

namespace nimbet::app {

inline constexpr std::string_view kProductName = "Nimbet";
inline constexpr std::string_view kAppVersion = NIMBET_VERSION;
// Keys the single-instance guard and names the launch-at-login entry.
inline constexpr std::string_view kAppIdentifier = "cn.nimbet.desktop";
// Root address of the maker's web site (a build setting): https, no trailing slash.
inline constexpr std::string_view kSiteRootUrl = NIMBET_SITE_URL;

}  // namespace nimbet::app
