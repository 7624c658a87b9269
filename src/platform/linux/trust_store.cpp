/*
 * Gathers the system's root certificates into one PEM text. The bundle file and the folders come
 * from OpenSSL's own environment variables, or its built-in defaults, and pass through one
 * Collector, which drops repeats. The call fails only when nothing at all was collected, so a
 * missing file or folder is simply passed over.
 */
#include "platform/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "core/files.h"

namespace nimbet::platform {

namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, and a null fallback becomes an empty string.
  return v && *v ? std::string(v) : std::string(fallback ? fallback : "");
}

// "5ed36f99.0": the names OpenSSL looks certificates up by in a folder.
bool hashed_name(const std::string& name) {
  const auto dot = name.find('.');
  // Eight hex digits, a dot, then at least one digit: "5ed36f99.0" passes, "5ed36f99." and
  // "ca.pem" do not.
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

struct Collector {
  // The same certificate often sits in both the bundle and a folder; comparing DER finds it
  // whatever the PEM text around it.
  std::set<std::string> seen;  // DER bytes
  std::string pem;

  void add_file(const fs::path& file) {
    auto bytes = files::read_file(file);
    if (!bytes || bytes->empty()) return;
    // The BIO reads straight from bytes without copying, so bytes must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())),
                                                 BIO_free);
    if (!in) return;
    // Blocks of other kinds (keys, CRLs) are skipped by the reader.
    while (X509* raw = PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr)) {
      std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
      unsigned char* der = nullptr;
      const int n = i2d_X509(cert.get(), &der);
      if (n <= 0) continue;
      const bool fresh = seen.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)).second;
      OPENSSL_free(der);
      if (!fresh) continue;
      std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
      // Writes the plain certificate, without the trust settings the AUX reader may have accepted.
      if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
      char* data = nullptr;
      const long len = BIO_get_mem_data(out.get(), &data);
      // data points into the BIO's memory, so it is copied before out is freed.
      if (len > 0) pem.append(data, static_cast<std::size_t>(len));
    }
    // Left in the queue, the error could be taken for a later OpenSSL call's failure.
    ERR_clear_error();  // the end of the input reads as "no start line"
  }

  void add_dir(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (hashed_name(it->path().filename().string())) names.push_back(it->path());
    }
    // Folder order is unspecified; sorting keeps the result the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& p : names) add_file(p);
  }
};

}  // namespace

Result<std::string> system_root_certs_pem() {
  const std::string file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string dirs = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  Collector c;
  if (!file.empty()) c.add_file(file);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Empty parts are skipped: "/a::/b" adds /a and /b.
    if (end > start) c.add_dir(dirs.substr(start, end - start));
    start = end + 1;
  }
  if (c.pem.empty()) return fail("no trusted certificates in " + file + " or " + dirs);
  return std::move(c.pem);
}

}  // namespace nimbet::platform
