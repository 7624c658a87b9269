#include "wire/envelope.h"

#include <zlib.h>

#include "proto/tandri.pb.h"

namespace nimbet::wire {

namespace {
constexpr int kRawWindowBits = -15;
}

std::optional<std::string> raw_deflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> raw_inflate(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, kRawWindowBits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated input
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> deflate_if_smaller(std::string_view payload, bool deflate_allowed) {
  if (!deflate_allowed || payload.size() <= kDeflateThreshold) return std::nullopt;
  auto packed = raw_deflate(payload);
  if (!packed || packed->size() >= payload.size()) return std::nullopt;
  return packed;
}

std::optional<BleMessage> command_to_message(std::string_view payload) {
  auto decoded = decode_command(payload);
  if (!decoded) return std::nullopt;
  const tandri::Command& c = *decoded;
  const std::string& rid = c.request_id();
  using B = tandri::Command;
  switch (c.body_case()) {
    case B::kTerminalSend:
      return TerminalSend{rid, c.terminal_send().ai_session_id(), c.terminal_send().text()};
    case B::kTerminalSlash:
      return TerminalSlash{rid, c.terminal_slash().ai_session_id(), c.terminal_slash().command()};
    case B::kTerminalCancel:
      return TerminalCancel{rid, c.terminal_cancel().ai_session_id()};
    case B::kTerminalPickerOpen:
      return TerminalPickerOpen{rid, c.terminal_picker_open().ai_session_id(), c.terminal_picker_open().command()};
    case B::kTerminalPickerSelect:
      return TerminalPickerSelect{rid, c.terminal_picker_select().ai_session_id(), c.terminal_picker_select().index()};
    case B::kTerminalPickerCancel:
      return TerminalPickerCancel{rid, c.terminal_picker_cancel().ai_session_id()};
    case B::kApprovalResponse:
      return ApprovalResponse{c.approval_response().id(), c.approval_response().decision()};
    case B::kHistoryPull:
      return HistoryPull{c.history_pull().session_id(), c.history_pull().before_ts(), c.history_pull().limit()};
    case B::kResyncRequest:
      return ResyncRequest{c.resync_request().session_id(), c.resync_request().after_ts()};
    case B::kDisconnect:
      return Disconnect{c.disconnect().reason()};
    case B::kSetActivePet:
      return SetActivePet{c.set_active_pet().pet_id(), c.set_active_pet().user_pet_id()};
    case B::BODY_NOT_SET:
      break;
  }
  return std::nullopt;
}

}  // namespace nimbet::wire
