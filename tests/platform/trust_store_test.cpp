// The trust store as OpenSSL finds it: SSL_CERT_FILE and the hashed names in each folder of
// SSL_CERT_DIR, each certificate once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"
#include "platform/trust_store.h"

using namespace nimbet;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a self-signed certificate with the openssl tool and returns its text, or an empty string
// if the tool fails, which the test checks before going on. The key stays beside it as NAME.key;
// -nodes leaves it unencrypted, so no passphrase is asked for.
std::string make_cert(const fs::path& dir, const std::string& name) {
  const auto cert = dir / (name + ".crt");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name + " -keyout " +
                          (dir / (name + ".key")).string() + " -out " + cert.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return slurp(cert);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(TrustStore, FileThenHashedNamesInEachFolderEachCertificateOnce) {
  test::TempDir keys, a, b, empty;
  const std::string one = make_cert(keys.path(), "one"), two = make_cert(keys.path(), "two"),
                    three = make_cert(keys.path(), "three");
  ASSERT_FALSE(one.empty() || two.empty() || three.empty());
  const std::string begin = "-----BEGIN CERTIFICATE-----";

  // A bundle with a key block among its certificates and one certificate twice.
  const std::string key = slurp(keys.path() / "one.key");
  write(keys.path() / "bundle.pem", one + key + one);
  // The hashes in these names are made up, so a file is picked by the form of its name: eight hex
  // digits, a dot and a number.
  write(a.path() / "0123abcd.0", two);   // a hashed name: read
  write(a.path() / "two.pem", three);    // another name: not looked up
  write(b.path() / "89abcdef.1", three);
  write(b.path() / "0123abcd.0", one);   // already in the file
  write(b.path() / "0123abcd.r0", three);  // a CRL name

  test::ScopedEnv file("SSL_CERT_FILE", (keys.path() / "bundle.pem").string());
  test::ScopedEnv dirs("SSL_CERT_DIR", a.str() + ":" + b.str());
  auto pem = platform::system_root_certs_pem();
  ASSERT_TRUE(pem) << pem.error();
  // The bundle gives one, whose second copy is dropped; the first folder adds two; the second adds
  // three and repeats one. That makes 3.
  EXPECT_EQ(count(*pem, begin), 3);
  // The key block between the two copies in the bundle must not come through.
  EXPECT_EQ(pem->find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(pem->find(one), 0u);  // the file first, as written
  EXPECT_NE(pem->find(two), std::string::npos);
  EXPECT_NE(pem->find(three), std::string::npos);

  {
    // A missing file is no error while the folders still hold certificates. The count stays 3
    // because one is now taken from the second folder.
    test::ScopedEnv only_dirs("SSL_CERT_FILE", (empty.path() / "missing.pem").string());
    auto from_dirs = platform::system_root_certs_pem();
    ASSERT_TRUE(from_dirs);
    EXPECT_EQ(count(*from_dirs, begin), 3);
  }
  // With neither source giving a certificate the result is an error and not an empty text, and it
  // names both places searched.
  test::ScopedEnv nothing("SSL_CERT_DIR", empty.str());
  test::ScopedEnv no_file("SSL_CERT_FILE", (empty.path() / "missing.pem").string());
  auto none = platform::system_root_certs_pem();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no trusted certificates in " + (empty.path() / "missing.pem").string() + " or " + empty.str());
}

}  // namespace
