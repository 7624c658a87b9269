// Carrying out the phone's commands, one message at a time: approval decisions, the phone's
// disconnect, terminal input and option menus, history pulls and resyncs; the active pet is
// handed to a task of its own.
// After each message the windows get `ble:message`. Log target
// "app_lib::ios_command_dispatcher".
//
// The terminal bridge and the approvals sit above this folder: their steps come in as
// functions (the program wires them).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "core/error.h"
#include "phone/ble_message.h"
#include "phone/remote_control.h"
#include "wire/replies.h"

namespace nimbet::permission {
class SharedApprovalQueue;
}
namespace nimbet::state {
class StateEngine;
}
namespace nimbet::ble {
class BleManager;
}
namespace nimbet::tmux {
class TmuxBridge;
}

namespace nimbet::phone {

// The terminal operations on an agent session's bound pane, and what its errors mean.
struct TerminalControl {
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  std::function<Awaitable<Status>(std::string ai_session_id, std::string text)> send_text;
  // 0: interrupt (Ctrl-C), 1: clear the input line (Ctrl-U).
  std::function<Awaitable<Status>(std::string ai_session_id, int key)> send_control_keys;
  std::function<Awaitable<std::optional<std::string>>(std::string ai_session_id)> read_input_line;
  std::function<Awaitable<Result<std::vector<wire::PickerOption>>>(std::string ai_session_id, std::string command)>
      open_picker;
  // Success: none when the selection is done, else the options of the menu that followed.
  std::function<Awaitable<Result<std::optional<std::vector<wire::PickerOption>>>>(std::string ai_session_id,
                                                                                  int32_t index)>
      select_picker_option;
  std::function<Awaitable<Status>(std::string ai_session_id)> cancel_picker;
  TerminalErrors errors;
};

// The approvals' handling of the phone's decision (id, decision).
using ApprovalResponder = std::function<boost::asio::awaitable<void>(std::string id, std::string decision)>;

// The phone's pet choices, carried out by a task of their own, one after another: a choice
// waits for the pet library (behind a sync or a download) and must hold up none of the
// phone's other commands. A choice that arrives while another is carried out waits for it;
// a newer one replaces the one waiting, so the newest wins.
class PetChoices : public std::enable_shared_from_this<PetChoices> {
 public:
  struct Choice {
    std::string pet_id;
    int64_t user_pet_id = 0;
  };
  // Queues the choice and starts the task on the caller's executor when none runs; returns
  // without waiting for it. `app` outlives the task.
  boost::asio::awaitable<void> choose(const app::AppHandle& app, Choice choice);

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<PetChoices> self, const app::AppHandle& app);
  std::mutex mu_;
  std::optional<Choice> waiting_;
  bool running_ = false;
};

struct DispatchContext {
  app::AppHandle& app;
  std::shared_ptr<permission::SharedApprovalQueue> queue;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<tmux::TmuxBridge> tmux;
  TerminalControl terminal;
  ApprovalResponder approval_response;
  std::shared_ptr<PetChoices> pet_choices = std::make_shared<PetChoices>();
};

// Returns when the message has been handled; reports its failures itself.
boost::asio::awaitable<void> dispatch_phone_message(const DispatchContext& ctx, wire::BleMessage message);

// The phone chose a pet: the first the account sees with this id, else the synced pet with
// this user_pet_id (1 or more); saved as the active pet. No match: the library is synced.
boost::asio::awaitable<void> handle_set_active_pet(const app::AppHandle& app, std::string pet_id, int64_t user_pet_id);

}  // namespace nimbet::phone
