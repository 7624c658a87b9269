/*
 * Builds the protobuf bytes of the desktop's replies to the phone. Each function fills one message
 * from its arguments and hands it to encode; nothing is kept between calls. The arguments are not
 * checked against each other, so keeping ok, the error text and the error kind consistent is up to
 * the caller.
 */
#include "wire/replies.h"

#include "proto/tandri.pb.h"
#include "wire/wire.h"

namespace nimbet::wire {

std::string build_control_result(const std::string& request_id, bool ok, const std::optional<std::string>& error,
                                 const std::optional<std::string>& restored, int32_t error_kind) {
  tandri::TerminalControlResult m;
  m.set_request_id(request_id);
  m.set_ok(ok);
  // An optional that holds nothing leaves its field untouched.
  if (error) m.set_error(*error);
  if (restored) m.set_restored_text(*restored);
  m.set_error_kind(error_kind);
  return encode(m);
}

std::string build_picker_options(const std::string& request_id, const std::string& command, bool ok,
                                 const std::vector<PickerOption>& options, const std::optional<std::string>& error,
                                 int32_t error_kind) {
  tandri::TerminalPickerOptions m;
  m.set_request_id(request_id);
  if (!command.empty()) m.set_command(command);
  m.set_ok(ok);
  for (const auto& o : options) {
    auto* e = m.add_options();
    // Two names differ between the struct and the message: index goes out as number, description
    // as detail.
    e->set_number(o.index);
    e->set_label(o.label);
    e->set_current(o.current);
    e->set_detail(o.description);
  }
  if (error) m.set_error(*error);
  m.set_error_kind(error_kind);
  return encode(m);
}

std::string encode_active_pet(const std::string& pet_id, int64_t user_pet_id) {
  tandri::SetActivePet m;
  m.set_pet_id(pet_id);
  m.set_user_pet_id(user_pet_id);
  return encode(m);
}

}  // namespace nimbet::wire
