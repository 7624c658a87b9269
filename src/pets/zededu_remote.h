// The pet calls of the account service: the description of one pet of the user's library
// (only ever read), the reply readers, the request builders and the failure texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "pets/zededu_records.h"

namespace nimbet::pets {

struct RemotePetEntry {
  int64_t user_pet_id = 0;
  int64_t pet_config_id = 0;
  std::string fingerprint;
  std::string pet_id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<uint32_t> frame_width;
  std::optional<uint32_t> frame_height;
  std::optional<uint32_t> fps;
  std::optional<std::string> spritesheet_path;
  std::optional<std::string> states_json;
  bool builtin = false;
  std::optional<std::string> source_url;
  std::optional<std::string> oss_url;
  std::optional<std::string> zip_password;
  bool operator==(const RemotePetEntry&) const = default;
};

// The field that reads the value of `pets`, for a reply reader that embeds the list
// (`json::array("pets", ...)` is this spec with the key's name).
const json::FieldSpec& remote_pet_list_field();
// Converts one entry as the reader left it (only the keys present).
RemotePetEntry remote_pet_entry_from(const json::Json& entry);
std::vector<RemotePetEntry> remote_pet_entries_from(const json::Json& list);

// The whole text of a `pets` value: all entries, or the reader's error.
Result<std::vector<RemotePetEntry>> remote_pet_entry_reader(std::string_view pets_value);

// ---- the pet calls of the account service ----------------------------------------------------
//
// Replies, read by the account service's strict rules; requests, built whole (address, bearer,
// body, content type) for the pet library to send; and the failure texts of the two calls whose
// error bodies are read.


// GET /pets/list.
struct PetListResp {
  std::vector<RemotePetEntry> pets;
  uint64_t total = 0;
  bool has_more = false;
  std::optional<int64_t> active_user_pet_id;
  // False when paging stopped before the service's last page: pets may be missing.
  bool complete = true;
};

// GET /pets/resolve: the package address a pet link stands for.
struct PetResolveResp {
  std::string url;
};

// POST /pets/sync.
struct PetSyncResp {
  bool need_upload = false;
  int64_t user_pet_id = 0;
  int64_t pet_config_id = 0;
};

// POST /upload/credential for a pet package (apart from the avatar's reply of that call).
struct UploadTargetResp {
  std::string put_url;
  std::string key;
  std::optional<std::string> zip_password;
};

// POST /upload/credential for the archive password alone.
struct PetZipPasswordResp {
  std::string zip_password;
};

// The error body of a failed call: a fixed word of the service or a readable text.
struct ErrorResp {
  std::optional<std::string> error;
};

Result<PetListResp> parse_pet_list(std::string_view body);
Result<PetResolveResp> parse_pet_resolve(std::string_view body);
Result<PetSyncResp> parse_pet_sync_resp(std::string_view body);
Result<UploadTargetResp> parse_pet_upload_target(std::string_view body);
Result<PetZipPasswordResp> parse_pet_zip_password(std::string_view body);
Result<ErrorResp> parse_error_resp(std::string_view body);

// What the pet library tells the service about one pet (POST /pets/sync).
struct PetSyncBody {
  std::string fingerprint;
  std::string pet_id;
  std::string display_name;
  std::string description;
  std::optional<std::string> author;
  std::optional<uint32_t> frame_width;
  std::optional<uint32_t> frame_height;
  std::optional<uint32_t> fps;
  std::optional<std::string> spritesheet_path;
  std::vector<std::string> states;
  uint64_t file_bytes = 0;
  std::optional<std::string> source_url;
  bool builtin = false;
  bool restore = false;
};

// Requests to `base_url` (the account service's address, as the caller read it) with the
// access token as bearer; JSON bodies are compact with their keys in ascending order.
net::Request pet_list_request(std::string_view base_url, std::string_view token, uint64_t offset);
net::Request pet_resolve_request(std::string_view base_url, std::string_view token, std::string_view link);
net::Request pet_sync_request(std::string_view base_url, std::string_view token, const PetSyncBody& body);
net::Request pet_upload_credential_request(std::string_view base_url, std::string_view token,
                                           std::string_view fingerprint, std::string_view pet_name);
net::Request pet_zip_password_request(std::string_view base_url, std::string_view token, std::string_view pet_name);
net::Request pet_confirm_request(std::string_view base_url, std::string_view token, std::string_view fingerprint,
                                 std::string_view pet_name, std::string_view key, std::string_view zip_password);
net::Request pet_active_request(std::string_view base_url, std::string_view token, int64_t user_pet_id);
// No body at all, and so no Content-Type.
net::Request pet_delete_request(std::string_view base_url, std::string_view token, int64_t user_pet_id);
// The storage address takes no bearer.
net::Request pet_package_put_request(std::string put_url, std::string package_bytes);
net::Request pet_download_request(std::string url);

// application/x-www-form-urlencoded: A-Z a-z 0-9 "*-._" kept, space as "+", other bytes %XX.
std::string form_encode(std::string_view text);

// The failure of a delete answered outside 200-299: "同步删除宠物失败: " and the service's reason.
std::string pet_delete_failure(int status, std::string_view body);
// The failure of a sync answered outside 200-299; a 409 gives the service's word alone
// ("pet_deleted"), or "conflict".
std::string pet_sync_failure(int status, std::string_view body);

// ---- the exchanges ------------------------------------------------------------------------
//
// Each answer of the service is read whole (its toast shown) before the status is judged; a
// send or read failure and a status outside 200-299 give the step's text, a body that does not
// read gives the reader's text alone.

// The account service as one flow sees it: its address, read when the flow starts, and the bearer.
// Coroutines here take their records by reference: g++ 12 may destroy a record passed by value
// twice.
struct PetService {
  std::string base_url;
  std::string token;
};

inline constexpr std::string_view kRemoteLogTarget = "app_lib::zededu_remote";
// Far above any real library (10 pets a page).
inline constexpr uint64_t kMaxPetListPages = 100;

// Every page of GET /pets/list, 10 at a time, in one reply. "获取宠物列表失败: {}". Paging
// stops, with a warning, after kMaxPetListPages pages or at a page that brings no pet not
// seen before; the reply then says it is not complete.
boost::asio::awaitable<Result<PetListResp>> fetch_remote_pets(net::HttpClient& client, const PetService& service);

// The most a package download may hold.
inline constexpr std::size_t kMaxPackageDownload = 64u << 20;

// A plain GET without credentials; a body past kMaxPackageDownload (announced or sent) fails with
// "Download failed: package larger than 64 MiB". "Download failed: {}", "HTTP {}", "Read body failed: {}".
boost::asio::awaitable<Result<std::string>> download_bytes(net::HttpClient& client, std::string url);

struct PetUpload {
  std::optional<std::string> source_url;
  std::optional<std::string> zip_password;  // the caller's; preferred for /pets/confirm
  std::string fingerprint;
  std::string package;
  PetMeta meta;
  bool builtin = false;
  bool restore = false;
};

// Registers the package with the account and, when the service asks for it and it is not a
// built-in one, uploads it (the PUT on `transfer`) and confirms it. The record has no owner.
// The package is moved out of `upload`.
boost::asio::awaitable<Result<PetSyncInfo>> upload_pet_package(net::HttpClient& service_client,
                                                               net::HttpClient& transfer,
                                                               const PetService& service, PetUpload& upload);

// The package address a pasted pet link stands for, a ".zip" link. "解析宠物链接失败: {}",
// "… server returned non-zip url".
boost::asio::awaitable<Result<std::string>> resolve_pet_link(net::HttpClient& client, const PetService& service,
                                                             std::string link);

// A fresh archive password for the pet, never empty. "获取宠物压缩密码失败: {}".
boost::asio::awaitable<Result<std::string>> fetch_pet_zip_password(net::HttpClient& client, const PetService& service,
                                                                   std::string pet_name);

// Tells the service the account's active pet. "同步当前宠物失败: {}".
boost::asio::awaitable<Status> post_active_pet(net::HttpClient& client, const PetService& service,
                                               int64_t user_pet_id);

}  // namespace nimbet::pets
