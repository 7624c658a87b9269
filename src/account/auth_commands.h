// The web UI's commands of the second sign-in service. The shared AuthState comes from the
// application's registry (a missing one refuses the call); the texts from the arguments.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "app/lib.h"

namespace nimbet::account {

boost::asio::awaitable<app::Reply> auth_phone_send_code_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_phone_verify_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_email_send_link_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_email_verify_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_apple_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_user_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_state_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> auth_logout_body(app::Invocation& call);

}  // namespace nimbet::account
