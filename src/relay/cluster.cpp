#include "relay/cluster.h"

#include "core/json_reader.h"

namespace nimbet::relay {

namespace nj = nimbet::json;

Result<RegisterResp> parse_register_resp(std::string_view body) {
  static const nj::RecordSpec spec{"RegisterResp", {nj::str("gateway_id", true), nj::str("endpoint", true)}};
  auto r = nj::read_record(body, spec);
  if (!r) return fail(r.error());
  return RegisterResp{(*r)["gateway_id"].get<std::string>(), (*r)["endpoint"].get<std::string>()};
}

}  // namespace nimbet::relay
