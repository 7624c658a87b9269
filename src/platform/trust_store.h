// The root certificates the system trusts, found where the system's TLS library (OpenSSL)
// finds them, so that a moved bundle or SSL_CERT_FILE / SSL_CERT_DIR work as for any other
// program.
#pragma once
#include <string>

#include "core/error.h"

namespace nimbet::platform {

// PEM text of each trusted certificate once: those in the file SSL_CERT_FILE names (else
// OpenSSL's default file), then the hashed ones ("<8 hex>.<n>") in each folder of the
// colon-separated SSL_CERT_DIR (else OpenSSL's default folder). Fails, naming the places
// looked in, when there is none.
Result<std::string> system_root_certs_pem();

}  // namespace nimbet::platform
