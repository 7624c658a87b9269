// Every answer of the account service is read through here: the whole body is taken, and
// an error answer that carries the service's own message for the user shows it as a toast.
// The caller judges the status itself.
#pragma once
#include <string>

#include "core/error.h"
#include "core/http_client.h"

namespace nimbet::app {

struct ApiReply {
  int status = 0;
  std::string body;
};

// The status and the whole body, or the client's error when the body could not be read (no
// toast then). For a status outside 200-299 whose body is one JSON object with a string
// `toast` ("" included), emits `server:toast` {"msg": toast, "tone": "error"} to all windows
// through the application-handle slot; before the slot is filled nothing is shown.
Result<ApiReply> read_response_with_toast(net::Response response);

}  // namespace nimbet::app
