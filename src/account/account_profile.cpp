/*
 * Keeps the signed-in user's name and avatar in step with the service and serves avatar images
 * from a disk cache named by URL hash. The calls that need a token note the sign-out count first,
 * await their requests, and compare the count again inside the write, so a reply that arrives
 * after a sign-out is not stored. upload_avatar fills the same cache file that avatar_cached_path
 * later looks up for that address.
 */
#include "account/account_profile.h"

#include "account/account_api.h"
#include "account/account_login.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"

#include <openssl/sha.h>

namespace nimbet::account {

namespace nj = nimbet::json;

Result<MeResp> parse_me_resp(std::string_view body) {
  // The field marked true is read below without a check, so the spec has to require whatever is
  // taken with get; the other two come back empty when absent.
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

namespace {

std::string status_failure(std::string_view prefix, int status) {
  return std::string(prefix) + "HTTP " + net::status_text(status);
}

bool is_web_address(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && text::equals_ascii_ci(url.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

// Written through a temporary file in the cache folder, so a broken write is never served.
Status write_cache_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto st = files::ensure_dir(path.parent_path()); !st) return st;
  return files::write_atomic(path, bytes);
}

}  // namespace

// No comparison of ids is needed, unlike in set_user_id: id, name and avatar come from the same
// reply and replace the old three together.
void copy_account_identity(Persisted& persisted, const MeResp& me) {
  persisted.user_id = std::to_string(me.user_id);
  persisted.display_name = me.display_name;
  persisted.avatar_url = me.avatar_url;
}

// Callers take this before their first co_await and compare it in the later write: a different
// value means unbind ran in between, even if someone has signed in again since.
static uint64_t sign_outs(const AccountManager& account) {
  return account.read([](const AccountState& s) { return s.sign_outs; });
}

// No token: signed out, or the credential store that keeps it cannot be reached.
static std::string no_token_error(AccountManager& account) {
  if (account.token_availability() == TokenAvailability::Unavailable) return std::string(kTokenStoreUnavailable);
  return "未登录";
}

boost::asio::awaitable<ProfilePair> refresh_account_profile(AccountManager& account) {
  const uint64_t before = sign_outs(account);
  auto token = co_await valid_access_token(account);
  if (!token) co_return account_profile_fields(account);
  auto request = service_request("GET", "/me");
  set_bearer(request, *token);
  auto reply = co_await call_service(account.client(), std::move(request), "me");
  if (!reply || !is_success(reply->status)) co_return account_profile_fields(account);
  auto me = parse_me_resp(reply->body);
  if (!me) co_return account_profile_fields(account);
  warn_if_unsaved(account.write_and_save([&](AccountState& s) {
    // Checked inside the write, where no sign-out can slip in between the test and the store; a
    // test made before the call would leave that gap.
    if (s.sign_outs == before) copy_account_identity(s.persisted, *me);
  }));
  co_return ProfilePair{me->display_name, me->avatar_url};
}

boost::asio::awaitable<Status> set_profile(AccountManager& account, std::string nickname) {
  // The trimmed copy is both sent and stored. Nothing checks its length here, so an empty name
  // goes out too and the service decides.
  const std::string name(text::trim(nickname));
  const uint64_t before = sign_outs(account);
  auto token = co_await valid_access_token(account);
  if (!token) co_return fail(no_token_error(account));
  auto request = service_request("POST", "/me");
  set_bearer(request, *token);
  set_json_body(request, {{"display_name", name}});
  auto reply = co_await call_service(account.client(), std::move(request), "set profile");
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_success(reply->status)) co_return fail("昵称需为 1-24 个字符");
  warn_if_unsaved(account.write_and_save([&](AccountState& s) {
    if (s.sign_outs == before) s.persisted.display_name = name;
  }));
  co_return Status{};
}

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::string>> upload_avatar(AccountManager& account, std::string bytes,
                                                          std::string content_type) {
  const uint64_t before = sign_outs(account);
  auto token = co_await valid_access_token(account);
  if (!token) co_return fail(no_token_error(account));
  // Exactly 2,097,152 bytes still pass; one more is refused before the upload target is requested.
  if (bytes.size() > kMaxAvatarBytes) co_return fail("图片太大(最大 2MB)");

  auto credential = service_request("POST", "/upload/credential");
  set_bearer(credential, *token);
  set_json_body(credential, {{"content_type", content_type}, {"kind", "avatar"}});
  auto target_reply = co_await call_service(account.client(), std::move(credential), "获取上传凭证失败");
  if (!target_reply) {
    // A body broken off carries the same prefix as a request not sent.
    const std::string& e = target_reply.error();
    co_return fail(e.starts_with("获取上传凭证失败: ") ? e : "获取上传凭证失败: " + e);
  }
  if (!is_success(target_reply->status)) co_return fail(status_failure("获取上传凭证失败: ", target_reply->status));
  auto target = parse_avatar_upload_target(target_reply->body);
  if (!target) co_return fail(std::move(target.error()));

  // Sent through the client directly and without the bearer, to the address the credential reply
  // gave. The content type matches the one declared there, and bytes is copied because the cache
  // write at the end needs it again.
  net::Request put;
  put.method = "PUT";
  put.url = target->put_url;
  put.headers.emplace_back("Content-Type", content_type);
  put.body = bytes;
  auto put_reply = co_await account.client().send(std::move(put));
  if (!put_reply) co_return fail("上传失败: " + put_reply.error());
  if (!is_success(put_reply->status)) co_return fail(status_failure("上传失败: ", put_reply->status));

  auto confirm = service_request("POST", "/avatar/confirm");
  set_bearer(confirm, *token);
  set_json_body(confirm, {{"key", target->key}});
  auto confirmed = co_await call_service(account.client(), std::move(confirm), "确认失败");
  if (!confirmed) {
    const std::string& e = confirmed.error();
    co_return fail(e.starts_with("确认失败: ") ? e : "确认失败: " + e);
  }
  if (!is_success(confirmed->status)) co_return fail("确认失败(图片校验未通过?)");
  auto avatar = parse_avatar_confirm(confirmed->body);
  if (!avatar) co_return fail(std::move(avatar.error()));

  // An upload that ends after a sign-out leaves the signed-out account and its folder alone.
  bool signed_out = false;
  // The callback sets signed_out and returns false when it has left the state alone, so the result
  // in saved is looked at only after the signed-out case has returned.
  Status saved = account.write_and_save([&](AccountState& s) {
    signed_out = s.sign_outs != before;
    if (!signed_out) s.persisted.avatar_url = avatar->avatar_url;
    return !signed_out;
  });
  if (signed_out) co_return fail("未登录");
  warn_if_unsaved(saved);
  (void)write_cache_file(avatar_cache_path(account.data_dir(), avatar->avatar_url), bytes);  // a cache miss is harmless
  log::get(kCommandLogTarget)->info("[NT_TRACE][account:avatar] uploaded {}", avatar->avatar_url);
  co_return avatar->avatar_url;
}
#pragma GCC diagnostic pop

std::filesystem::path avatar_cache_path(const std::filesystem::path& data_dir, std::string_view url) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the address byte for byte, so two spellings of one address get two files. The name
  // consists of hex digits whatever the address holds: a digest byte 0x0A becomes "0a", and 32
  // bytes make 64 digits.
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : digest) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return data_dir / kAvatarCacheDir / name;
}

boost::asio::awaitable<Result<std::string>> avatar_cached_path(AccountManager& account, std::string url) {
  if (text::trim(url).empty()) co_return fail("empty url");
  if (!is_web_address(url)) co_return fail("unsupported url scheme");
  const auto path = avatar_cache_path(account.data_dir(), url);
  std::error_code ec;
  // A file already there is served without asking the server again. symlink_status looks at a link
  // itself, not at its target, and with ec an error does not throw: it reads as missing and leads
  // to the download.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) co_return utf8::lossy(path.string());

  net::Request request;
  request.url = url;
  request.max_body_bytes = kMaxAvatarBytes;
  auto response = co_await account.client().send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (!is_success(response->status)) co_return fail("HTTP " + net::status_text(response->status));
  // The body has a result of its own: a good status can still come with a body that failed or
  // passed the size limit, and nothing is cached then.
  if (!response->body) {
    if (response->body.error() == net::kBodyTooLarge) co_return fail("avatar too large");
    co_return fail(std::move(response->body.error()));
  }
  // An error here, unlike in upload_avatar, since the path is the answer and must name a file that
  // was written.
  if (auto st = write_cache_file(path, *response->body); !st) co_return fail(std::move(st.error()));
  co_return utf8::lossy(path.string());
}

}  // namespace nimbet::account
