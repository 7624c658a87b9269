#include "account/account_api.h"

#include <cstdlib>

namespace nimbet::account {

std::string api_base_url() {
  if (const char* v = std::getenv("NT_SERVER_URL")) return v;
  return kBuiltInApiBaseUrl;
}

}  // namespace nimbet::account
