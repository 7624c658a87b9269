// Async command bodies written as coroutines on the application's runtime.
#pragma once
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "app/lib.h"

namespace nimbet::app {

using CoroutineBody = std::function<boost::asio::awaitable<Reply>(Invocation& call)>;

// A deferred body that runs `body` as a task on the call's app.runtime() and answers with
// what it returns; an exception that escapes it answers "command {} failed: {}".
DeferredBody coroutine_body(CoroutineBody body);

}  // namespace nimbet::app
