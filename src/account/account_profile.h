// The signed-in profile: the reply types of the profile calls (GET /me, the avatar upload
// target and its confirmation) with their strict readers, and the profile refresh.
//
// The commands' texts for the user are the service's own language.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/account.h"
#include "core/error.h"

namespace nimbet::account {

// GET /me.
struct MeResp {
  int64_t user_id = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

// POST /upload/credential for an avatar: where to PUT the image, and the key to confirm.
struct UploadTargetResp {
  std::string put_url;
  std::string key;
};

// POST /avatar/confirm.
struct AvatarConfirmResp {
  std::string avatar_url;
};

Result<MeResp> parse_me_resp(std::string_view body);
Result<UploadTargetResp> parse_avatar_upload_target(std::string_view body);
Result<AvatarConfirmResp> parse_avatar_confirm(std::string_view body);

using ProfilePair = std::pair<std::optional<std::string>, std::optional<std::string>>;  // (display_name, avatar_url)

inline constexpr std::size_t kMaxAvatarBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kAvatarCacheDir = "avatar_cache";

// GET /me with a valid token; a good reply is stored (copy_account_identity) and saved. Never
// fails: without a token or a good reply it returns the stored pair and changes nothing.
boost::asio::awaitable<ProfilePair> refresh_account_profile(AccountManager& account);

// Applies a profile reply: the user id, and the name and avatar (absent clears them). The
// caller holds the write lock and saves.
void copy_account_identity(Persisted& persisted, const MeResp& me);

// POST /me with the trimmed nickname; stores it on success.
boost::asio::awaitable<Status> set_profile(AccountManager& account, std::string nickname);

// Upload target, PUT, confirmation, then the cache and the stored address; answers the address.
boost::asio::awaitable<Result<std::string>> upload_avatar(AccountManager& account, std::string bytes,
                                                          std::string content_type);

// <data_dir>/avatar_cache/<SHA-256 of the address, 64 lower-case hex digits>.
std::filesystem::path avatar_cache_path(const std::filesystem::path& data_dir, std::string_view url);

// The cache file of an http(s) address, downloaded (at most 2 MiB) when missing.
boost::asio::awaitable<Result<std::string>> avatar_cached_path(AccountManager& account, std::string url);

}  // namespace nimbet::account
