// The relay's gateway on the account service: the answer of POST /gateway/register.
#pragma once
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::relay {

struct RegisterResp {
  std::string gateway_id;
  std::string endpoint;  // the relay gateway's address
};

// The strict reply reader; also takes the two values as an array, gateway_id first.
Result<RegisterResp> parse_register_resp(std::string_view body);

}  // namespace nimbet::relay
