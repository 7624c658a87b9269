#include "account/account_profile.h"

#include "account/account_api.h"
#include "core/json_reader.h"

namespace nimbet::account {

namespace nj = nimbet::json;

Result<MeResp> parse_me_resp(std::string_view body) {
  static const nj::RecordSpec spec{
      "MeResp", {nj::integer("user_id", nj::IntType::I64, true), nj::str("display_name"), nj::str("avatar_url")}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return MeResp{(*r)["user_id"].get<int64_t>(), optional_text(*r, "display_name"), optional_text(*r, "avatar_url")};
}

Result<UploadTargetResp> parse_avatar_upload_target(std::string_view body) {
  static const nj::RecordSpec spec{"UploadTargetResp", {nj::str("put_url", true), nj::str("key", true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return UploadTargetResp{(*r)["put_url"].get<std::string>(), (*r)["key"].get<std::string>()};
}

Result<AvatarConfirmResp> parse_avatar_confirm(std::string_view body) {
  static const nj::RecordSpec spec{"AvatarConfirmResp", {nj::str("avatar_url", true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return AvatarConfirmResp{(*r)["avatar_url"].get<std::string>()};
}

boost::asio::awaitable<Status> refresh_account_profile(AccountManager&) {
  co_return fail("refresh account profile: sign-in is not available yet");
}

}  // namespace nimbet::account
