/*
 * Talks to the account service about pets: builds the requests, checks the JSON replies, words the
 * failures and runs the exchanges as coroutines. An exchange sends a built request, mostly through
 * call_service, passes the body to a parser where the answer matters, and returns the value or the
 * first failure. Nothing is retried here and nothing is remembered between calls. Clients, the
 * service record and an upload are taken by reference, so they must outlive the coroutine. An
 * upload has a fixed order: register, get a credential, PUT the package, confirm.
 */
#include "pets/zededu_remote.h"

#include <nlohmann/json.hpp>

#include <set>

#include "app/api_toast.h"
#include "core/json_write.h"
#include "core/log.h"
#include "pets/zededu_install.h"

namespace nimbet::pets {

namespace {

using json::IntType;

// Checked before remote_pet_entry_from copies the values, so both must agree on keys and integer
// widths. An entry that lacks one of the five required keys fails the whole list, not just itself.
const json::RecordSpec& entry_spec() {
  // Required keys first in the order a missing one is named.
  static const json::RecordSpec spec{
      "RemotePetEntry",
      {json::integer("user_pet_id", IntType::I64, true), json::integer("pet_config_id", IntType::I64, true),
       json::str("fingerprint", true), json::str("pet_id", true), json::str("display_name"), json::str("description"),
       json::str("author"), json::integer("frame_width", IntType::U32), json::integer("frame_height", IntType::U32),
       json::integer("fps", IntType::U32), json::str("spritesheet_path"), json::str("states_json"),
       json::boolean("builtin", true), json::str("source_url"), json::str("oss_url"), json::str("zip_password")}};
  return spec;
}

// For values that already passed a record table: get throws on a type that does not fit and does
// not range-check integers.
template <class T>
std::optional<T> opt(const json::Json& v, const char* key) {
  if (auto it = v.find(key); it != v.end()) return it->get<T>();
  return std::nullopt;
}

}  // namespace

// The array carries the key "pets" so that the same table serves as a member of PetListResp and,
// through remote_pet_entry_reader, for the bare array.
const json::FieldSpec& remote_pet_list_field() {
  static const json::FieldSpec element = json::record("", entry_spec(), true);
  static const json::FieldSpec list = json::array("pets", element, true);
  return list;
}

// Expects an object checked against entry_spec: at() throws when a required key is missing, and no
// error is returned from here.
RemotePetEntry remote_pet_entry_from(const json::Json& v) {
  RemotePetEntry e;
  e.user_pet_id = v.at("user_pet_id").get<int64_t>();
  e.pet_config_id = v.at("pet_config_id").get<int64_t>();
  e.fingerprint = v.at("fingerprint").get<std::string>();
  e.pet_id = v.at("pet_id").get<std::string>();
  e.display_name = opt<std::string>(v, "display_name");
  e.description = opt<std::string>(v, "description");
  e.author = opt<std::string>(v, "author");
  e.frame_width = opt<uint32_t>(v, "frame_width");
  e.frame_height = opt<uint32_t>(v, "frame_height");
  e.fps = opt<uint32_t>(v, "fps");
  e.spritesheet_path = opt<std::string>(v, "spritesheet_path");
  // Kept as the text the service sent; it is not parsed here, so a malformed value does not fail
  // the entry.
  e.states_json = opt<std::string>(v, "states_json");
  e.builtin = v.at("builtin").get<bool>();
  e.source_url = opt<std::string>(v, "source_url");
  e.oss_url = opt<std::string>(v, "oss_url");
  e.zip_password = opt<std::string>(v, "zip_password");
  return e;
}

std::vector<RemotePetEntry> remote_pet_entries_from(const json::Json& list) {
  std::vector<RemotePetEntry> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(remote_pet_entry_from(e));
  return out;
}

// Takes the text of the array itself, such as `[]`, not an object with a "pets" key around it.
Result<std::vector<RemotePetEntry>> remote_pet_entry_reader(std::string_view pets_value) {
  auto v = json::read_value(pets_value, remote_pet_list_field());
  if (!v) return fail(std::move(v.error()));
  return remote_pet_entries_from(*v);
}

// ---- replies -------------------------------------------------------------------------------

namespace {

// A key that may be left out (taking its default) but is refused as null.
json::FieldSpec with_default(json::FieldSpec f) {
  f.null_is_absent = false;
  return f;
}

std::string text_at(const json::Json& v, const char* key) { return v.at(key).get<std::string>(); }

}  // namespace

// A reply without `has_more` counts as the last page and one without `total` as 0, but null for
// either is an error. A null `active_user_pet_id` is allowed and means that no active pet is
// named.
Result<PetListResp> parse_pet_list(std::string_view body) {
  static const json::RecordSpec spec{"PetListResp",
                                     {remote_pet_list_field(), with_default(json::integer("total", IntType::U64)),
                                      with_default(json::boolean("has_more")),
                                      json::integer("active_user_pet_id", IntType::I64)}};
  auto v = json::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  PetListResp out;
  out.pets = remote_pet_entries_from(v->at("pets"));
  out.total = opt<uint64_t>(*v, "total").value_or(0);
  out.has_more = opt<bool>(*v, "has_more").value_or(false);
  out.active_user_pet_id = opt<int64_t>(*v, "active_user_pet_id");
  return out;
}

Result<PetResolveResp> parse_pet_resolve(std::string_view body) {
  static const json::RecordSpec spec{"PetResolveResp", {json::str("url", true)}};
  auto v = json::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return PetResolveResp{text_at(*v, "url")};
}

Result<PetSyncResp> parse_pet_sync_resp(std::string_view body) {
  static const json::RecordSpec spec{"PetSyncResp",
                                     {json::boolean("need_upload", true), json::integer("user_pet_id", IntType::I64, true),
                                      json::integer("pet_config_id", IntType::I64, true)}};
  auto v = json::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  // Filled by position, and the two ids have the same type: swapping them here or in the struct
  // would still compile.
  return PetSyncResp{v->at("need_upload").get<bool>(), v->at("user_pet_id").get<int64_t>(),
                     v->at("pet_config_id").get<int64_t>()};
}

Result<UploadTargetResp> parse_pet_upload_target(std::string_view body) {
  static const json::RecordSpec spec{"UploadTargetResp",
                                     {json::str("put_url", true), json::str("key", true), json::str("zip_password")}};
  auto v = json::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return UploadTargetResp{text_at(*v, "put_url"), text_at(*v, "key"), opt<std::string>(*v, "zip_password")};
}

Result<PetZipPasswordResp> parse_pet_zip_password(std::string_view body) {
  static const json::RecordSpec spec{"PetZipPasswordResp", {json::str("zip_password", true)}};
  auto v = json::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return PetZipPasswordResp{text_at(*v, "zip_password")};
}

// An object without `error` still parses and gives an empty optional; a body that is not such an
// object, an HTML page for instance, is a failure. error_of treats both as no reason given.
Result<ErrorResp> parse_error_resp(std::string_view body) {
  static const json::RecordSpec spec{"ErrorResp", {json::str("error")}};
  auto v = json::read_record(body, spec);
  if (!v) return fail(std::move(v.error()));
  return ErrorResp{opt<std::string>(*v, "error")};
}

// ---- requests ------------------------------------------------------------------------------

namespace {

// The two parts are simply joined, so the path brings its leading slash and the base must not end
// in one. A query value has to be encoded by the caller before it gets here.
net::Request service_call(std::string method, std::string_view base_url, std::string_view path,
                           std::string_view token) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::string(base_url) + std::string(path);
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return r;
}

// nlohmann::json sorts object keys, so the body goes out in alphabetical order whatever the order
// in the builders; /pets/sync, for example, starts with "author".
net::Request json_call(std::string_view base_url, std::string_view path, std::string_view token,
                       const nlohmann::json& body) {
  auto r = service_call("POST", base_url, path, token);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::compact(body);
  return r;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Encodes bytes, not characters, in the form style: a blank becomes "+", and a real "+" becomes
// "%2B" so that it is not read back as a blank. "a b&c" gives "a+b%26c", and a three-byte UTF-8
// character gives three escapes.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index outside kHex.
  for (const unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "&" is 0x26, so the digits are kHex[2] and kHex[6].
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The limit of 10 is tied to the step of the offset in fetch_remote_pets. Changing only one of
// them would skip pets or fetch them twice.
net::Request pet_list_request(std::string_view base_url, std::string_view token, uint64_t offset) {
  return service_call("GET", base_url, "/pets/list?limit=10&offset=" + std::to_string(offset), token);
}

// The link is a whole URL inside a query value; unencoded, its own "&" or "#" would cut it short.
net::Request pet_resolve_request(std::string_view base_url, std::string_view token, std::string_view link) {
  return service_call("GET", base_url, "/pets/resolve?url=" + form_encode(link), token);
}

// Absent optional values are sent as null, so the body has the same keys for every pet.
net::Request pet_sync_request(std::string_view base_url, std::string_view token, const PetSyncBody& b) {
  const nlohmann::json body{{"fingerprint", b.fingerprint},
                            {"pet_id", b.pet_id},
                            {"display_name", b.display_name},
                            {"description", b.description},
                            {"author", or_null(b.author)},
                            {"frame_width", or_null(b.frame_width)},
                            {"frame_height", or_null(b.frame_height)},
                            {"fps", or_null(b.fps)},
                            {"spritesheet_path", or_null(b.spritesheet_path)},
                            {"states", b.states},
                            {"file_bytes", b.file_bytes},
                            {"source_url", or_null(b.source_url)},
                            {"builtin", b.builtin},
                            {"restore", b.restore}};
  return json_call(base_url, "/pets/sync", token, body);
}

net::Request pet_upload_credential_request(std::string_view base_url, std::string_view token,
                                           std::string_view fingerprint, std::string_view pet_name) {
  const nlohmann::json body{{"kind", "pet"},
                            {"fingerprint", std::string(fingerprint)},
                            {"pet_name", std::string(pet_name)},
                            {"content_type", "application/zip"}};
  return json_call(base_url, "/upload/credential", token, body);
}

// Same path as the upload credential, told apart by `password_only`. No fingerprint is sent, so
// this works before a package exists.
net::Request pet_zip_password_request(std::string_view base_url, std::string_view token, std::string_view pet_name) {
  const nlohmann::json body{
      {"kind", "pet"}, {"pet_name", std::string(pet_name)}, {"content_type", "application/zip"}, {"password_only", true}};
  return json_call(base_url, "/upload/credential", token, body);
}

net::Request pet_confirm_request(std::string_view base_url, std::string_view token, std::string_view fingerprint,
                                 std::string_view pet_name, std::string_view key, std::string_view zip_password) {
  const nlohmann::json body{{"fingerprint", std::string(fingerprint)},
                            {"pet_name", std::string(pet_name)},
                            {"key", std::string(key)},
                            {"zip_password", std::string(zip_password)}};
  return json_call(base_url, "/pets/confirm", token, body);
}

net::Request pet_active_request(std::string_view base_url, std::string_view token, int64_t user_pet_id) {
  return json_call(base_url, "/pets/active", token, {{"user_pet_id", user_pet_id}});
}

// A POST without a body: the id in the path says which pet is meant.
net::Request pet_delete_request(std::string_view base_url, std::string_view token, int64_t user_pet_id) {
  return service_call("POST", base_url, "/pets/" + std::to_string(user_pet_id) + "/delete", token);
}

// No Authorization header is set, so the account token does not go to the address in put_url. The
// bytes are taken by value and moved, which spares a copy of the package if the caller moves them
// in.
net::Request pet_package_put_request(std::string put_url, std::string package_bytes) {
  net::Request r;
  r.method = "PUT";
  r.url = std::move(put_url);
  r.headers.emplace_back("Content-Type", "application/zip");
  r.body = std::move(package_bytes);
  return r;
}

// The method stays at the default of net::Request, and here too no token is attached.
net::Request pet_download_request(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}

// ---- failure texts -------------------------------------------------------------------------

namespace {

// The `error` of an error body; none when the body is not an ErrorResp or names none.
std::optional<std::string> error_of(std::string_view body) {
  auto e = parse_error_resp(body);
  if (!e) return std::nullopt;
  return std::move(e->error);
}

}  // namespace

// Two known conditions get a fixed text, and any other word of the service is shown as it came.
// Without a usable error body the status is all there is to report.
std::string pet_delete_failure(int status, std::string_view body) {
  std::string reason;
  if (auto error = error_of(body)) {
    if (*error == "last_pet") reason = "至少保留一个宠物";
    else if (*error == "pet not found" || *error == "sql: no rows in result set") reason = "宠物不存在或已删除";
    else reason = std::move(*error);
  } else {
    reason = "HTTP " + net::status_text(status);
  }
  return "同步删除宠物失败: " + reason;
}

std::string pet_sync_failure(int status, std::string_view body) {
  auto error = error_of(body);
  // A conflict is returned bare, without the usual prefix, so that a caller can compare it with
  // the service's own words. A 409 with {"error":"x"} gives "x"; one with an unreadable body gives
  // "conflict".
  if (status == 409) return error ? std::move(*error) : std::string("conflict");
  return "同步宠物失败: " + (error ? std::move(*error) : net::status_text(status));
}

// ---- the exchanges ------------------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> remote_log() { return log::get(kRemoteLogTarget); }

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One call to the service: sent, its answer read whole (toast included), its status judged.
// Failures are `prefix` with the client's text or "HTTP " and the status.
boost::asio::awaitable<Result<std::string>> call_service(net::HttpClient& client, net::Request request,
                                                         std::string_view prefix) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return fail(std::string(prefix) + sent.error());
  // Read before the status is judged, so a toast in an error answer is handled as well. This also
  // means that an unreadable answer is reported as such, whatever its status.
  auto reply = app::read_response_with_toast(std::move(*sent));
  if (!reply) co_return fail(std::string(prefix) + reply.error());
  // Any 2xx counts as success. The service's own error word is not used here; an exchange that
  // needs it, such as the registration in upload_pet_package, has to send its request itself.
  if (reply->status < 200 || reply->status > 299) {
    co_return fail(std::string(prefix) + "HTTP " + net::status_text(reply->status));
  }
  co_return std::move(reply->body);
}

// Reads the package size, so it must run before the package is moved into the PUT request. A pet
// without states is registered with the default ones.
PetSyncBody sync_body_of(const PetUpload& u) {
  return PetSyncBody{.fingerprint = u.fingerprint,
                     .pet_id = u.meta.id,
                     .display_name = u.meta.display_name,
                     .description = u.meta.description,
                     .author = u.meta.author,
                     .frame_width = u.meta.frame_width,
                     .frame_height = u.meta.frame_height,
                     .fps = u.meta.fps,
                     .spritesheet_path = u.meta.spritesheet_path,
                     .states = default_pet_states(u.meta),
                     .file_bytes = u.package.size(),
                     .source_url = u.source_url,
                     .builtin = u.builtin,
                     .restore = u.restore};
}

}  // namespace

// Reads page after page and joins them into one list. With 23 pets the offsets are 0, 10 and 20,
// and the third page ends the loop by saying there is no more. A failure on a later page discards
// the pages already read, so a caller never takes a part of the list for an answer.
boost::asio::awaitable<Result<PetListResp>> fetch_remote_pets(net::HttpClient& client, const PetService& service) {
  std::optional<PetListResp> all;
  std::set<int64_t> seen;
  for (uint64_t offset = 0, pages = 1;; offset += 10, ++pages) {
    auto body = co_await call_service(client, pet_list_request(service.base_url, service.token, offset),
                                      "获取宠物列表失败: ");
    if (!body) co_return fail(body.error());
    auto page = parse_pet_list(*body);
    if (!page) co_return fail(page.error());
    // An empty page ends the paging even if the service claims more. That is a normal end: no
    // warning, and the list is not marked incomplete.
    bool more = page->has_more && !page->pets.empty();
    // A service that keeps saying "more" must not hold the library (and its lock) forever.
    bool brought_new = false;
    // The insert has to stand left of the ||. The other way round, it would be skipped after the
    // first new id, and the remaining ids of the page would not be remembered for later pages.
    for (const auto& e : page->pets) brought_new = seen.insert(e.user_pet_id).second || brought_new;
    bool cut = false;
    // Only a page that promises more is cut for bringing nothing new. A last page made up of known
    // ids ends the loop normally.
    if (more && !brought_new) {
      remote_log()->warn("[zededu] pet list: page at offset {} brought no new pet; paging stopped", offset);
      cut = true;
    } else if (more && pages >= kMaxPetListPages) {
      // The page that reaches the limit is still kept; the cut only stops the next request.
      remote_log()->warn("[zededu] pet list: still more after {} pages; paging stopped", pages);
      cut = true;
    }
    if (cut) more = false;
    if (!all) {
      all = std::move(*page);
    } else {
      // A page of known ids adds nothing; a page with at least one new id is appended whole.
      if (brought_new) {
        for (auto& e : page->pets) all->pets.push_back(std::move(e));
      }
      // A later page that names no active pet leaves the earlier answer in place, while the total
      // is always that of the latest page.
      if (page->active_user_pet_id) all->active_user_pet_id = page->active_user_pet_id;
      all->total = page->total;
    }
    // Set after the first page has been moved into `all`, since a cut can happen on that page too.
    // The flag lets a caller tell a shortened list from the whole one; without it, pets beyond the
    // cut would look as if the account had dropped them.
    if (cut) all->complete = false;
    if (!more) break;
  }
  co_return std::move(*all);
}

boost::asio::awaitable<Result<std::string>> download_bytes(net::HttpClient& client, std::string url) {
  auto request = pet_download_request(std::move(url));
  // For a failed download only the status is reported, so the body of an error answer is not
  // needed.
  request.skip_error_body = true;
  request.max_body_bytes = kMaxPackageDownload;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return fail("Download failed: " + sent.error());
  // Checked before the body, so that a 404 is reported as such and not as a body that could not be
  // read.
  if (sent->status < 200 || sent->status > 299) co_return fail("HTTP " + net::status_text(sent->status));
  // Told apart from other read errors to give a clear reason. The text states the limit in words,
  // so it has to change together with kMaxPackageDownload.
  if (!sent->body && sent->body.error() == net::kBodyTooLarge) {
    co_return fail("Download failed: package larger than 64 MiB");
  }
  if (!sent->body) co_return fail("Read body failed: " + sent->body.error());
  co_return std::move(*sent->body);
}

boost::asio::awaitable<Result<PetSyncInfo>> upload_pet_package(net::HttpClient& service_client,
                                                               net::HttpClient& transfer,
                                                               const PetService& service, PetUpload& upload) {
  // Registration: its error answers carry the service's own word.
  auto sent = co_await service_client.send(pet_sync_request(service.base_url, service.token, sync_body_of(upload)));
  if (!sent) co_return fail("同步宠物失败: " + sent.error());
  auto reply = app::read_response_with_toast(std::move(*sent));
  if (!reply) co_return fail("同步宠物失败: " + reply.error());
  if (reply->status < 200 || reply->status > 299) co_return fail(pet_sync_failure(reply->status, reply->body));
  auto synced = parse_pet_sync_resp(reply->body);
  if (!synced) co_return fail(synced.error());
  // The ids come from the registration reply, so the record is complete as far as this flow goes
  // before any bytes are sent. `oss_url` and `owner_account_id` stay empty here.
  PetSyncInfo record{.fingerprint = upload.fingerprint,
                     .user_pet_id = synced->user_pet_id,
                     .pet_config_id = synced->pet_config_id,
                     .source_url = upload.source_url,
                     .zip_password = upload.zip_password};
  // The registration alone is enough when the service already has the package. A built-in pet
  // stops here too, even if the service asks for an upload.
  if (!synced->need_upload || upload.builtin) co_return record;

  auto credential = co_await call_service(
      service_client,
      pet_upload_credential_request(service.base_url, service.token, upload.fingerprint, upload.meta.display_name),
      "获取宠物上传凭证失败: ");
  if (!credential) co_return fail(credential.error());
  auto target = parse_pet_upload_target(*credential);
  if (!target) co_return fail(target.error());
  const std::optional<std::string> password = upload.zip_password ? upload.zip_password : target->zip_password;
  // Tested before the PUT, so that no package is sent which could not be confirmed afterwards.
  if (!password) co_return fail("宠物上传凭证缺少压缩密码");

  // This empties upload.package in the caller's object. After a failure from here on, the same
  // PetUpload cannot be used for another attempt without filling in the bytes again.
  auto put_request = pet_package_put_request(target->put_url, std::move(upload.package));
  put_request.skip_error_body = true;
  // Goes through the transfer client, whose options allow for a long upload; the small JSON calls
  // around it stay on the service client.
  auto put = co_await transfer.send(std::move(put_request));
  if (!put) co_return fail("上传宠物包失败: " + put.error());
  if (put->status < 200 || put->status > 299) co_return fail("上传宠物包失败: HTTP " + net::status_text(put->status));

  // Sends back the key from the credential, which ties the confirmation to the object just
  // uploaded. If this step fails the whole upload counts as failed and no record is returned,
  // although the bytes have been sent.
  auto confirmed = co_await call_service(service_client,
                                         pet_confirm_request(service.base_url, service.token, upload.fingerprint,
                                                             upload.meta.display_name, target->key, *password),
                                         "确认宠物包失败: ");
  if (!confirmed) co_return fail(confirmed.error());
  co_return record;
}

boost::asio::awaitable<Result<std::string>> resolve_pet_link(net::HttpClient& client, const PetService& service,
                                                             std::string link) {
  constexpr std::string_view kPrefix = "解析宠物链接失败: ";
  // kPrefix is passed as a view and used after the request has been awaited; it points to a
  // literal, which outlives the coroutine. A prefix built at run time would have to be kept alive
  // by the caller.
  auto body = co_await call_service(client, pet_resolve_request(service.base_url, service.token, link), kPrefix);
  if (!body) co_return fail(body.error());
  auto resolved = parse_pet_resolve(*body);
  if (!resolved) co_return fail(std::string(kPrefix) + resolved.error());
  // The service's answer is checked as well, so a link to a web page is refused here instead of
  // failing later as a broken package.
  if (!is_zip_url(resolved->url)) co_return fail(std::string(kPrefix) + "server returned non-zip url");
  co_return std::move(resolved->url);
}

boost::asio::awaitable<Result<std::string>> fetch_pet_zip_password(net::HttpClient& client, const PetService& service,
                                                                   std::string pet_name) {
  constexpr std::string_view kPrefix = "获取宠物压缩密码失败: ";
  auto body = co_await call_service(client, pet_zip_password_request(service.base_url, service.token, pet_name),
                                    kPrefix);
  if (!body) co_return fail(body.error());
  auto reply = parse_pet_zip_password(*body);
  if (!reply) co_return fail(std::string(kPrefix) + reply.error());
  // The parser accepts "" as a valid string, so the empty case needs its own test; callers can
  // rely on a password with at least one character.
  if (reply->zip_password.empty()) co_return fail(std::string(kPrefix) + "empty password");
  co_return std::move(reply->zip_password);
}

boost::asio::awaitable<Status> post_active_pet(net::HttpClient& client, const PetService& service,
                                               int64_t user_pet_id) {
  // The body of a successful answer is not looked at: any 2xx means that the choice was accepted.
  auto done = co_await call_service(client, pet_active_request(service.base_url, service.token, user_pet_id),
                                    "同步当前宠物失败: ");
  if (!done) co_return fail(done.error());
  co_return Status{};
}

#pragma GCC diagnostic pop

}  // namespace nimbet::pets
