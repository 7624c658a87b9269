/*
 * Turns an HTTP response into a status and body, and on a non-2xx status also probes the body for
 * a message to emit as an event. The reply goes back unchanged whether or not the probe finds one.
 */
#include "app/api_toast.h"

#include "app/app_handle.h"
#include "core/json_reader.h"

namespace nimbet::app {

namespace {

const json::RecordSpec& toast_probe() {
  static const json::RecordSpec spec{"ToastProbe", {json::str("toast")}, /*allow_array_form=*/false};
  return spec;
}

}  // namespace

Result<ApiReply> read_response_with_toast(net::Response response) {
  if (!response.body) return fail(std::move(response.body.error()));
  ApiReply reply{response.status, std::move(*response.body)};
  if (reply.status >= 200 && reply.status <= 299) return reply;
  auto probe = json::read_record(reply.body, toast_probe());
  // An error body that is not such a record, an HTML page for instance, is no failure here: the
  // caller still gets it.
  if (!probe || !probe->contains("toast")) return reply;
  if (AppHandle* app = app_handle_slot()) {
    nlohmann::ordered_json payload;
    payload["msg"] = (*probe)["toast"].get<std::string>();
    payload["tone"] = "error";
    app->events().emit("server:toast", payload);
  }
  return reply;
}

}  // namespace nimbet::app
