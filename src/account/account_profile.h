// The signed-in profile: the reply types of the profile calls (GET /me, the avatar upload
// target and its confirmation) with their strict readers, and the profile refresh.
//
// Sign-in is not built yet: a profile refresh fails with a clear text and sends nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// GET /me with a valid token, then the display name and avatar are stored.
boost::asio::awaitable<Status> refresh_account_profile(AccountManager& account);

}  // namespace nimbet::account
