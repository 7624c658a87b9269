/*
 * Adapts a coroutine to the deferred body form: it is spawned on the runtime, and its completion
 * handler turns either the returned reply or an escaped exception into one answer.
 */
#include "app/lib_async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"

namespace nimbet::app {

DeferredBody coroutine_body(CoroutineBody body) {
  return [body = std::move(body)](std::shared_ptr<Invocation> call, ReplyFn done) {
    auto* io = call->app.runtime();
    if (!io) {
      done(fail("command " + call->cmd + ": the application runtime is not running"));
      return;
    }
    // The coroutine's function object holds the call, because the body receives just a reference
    // that must survive each suspension.
    boost::asio::co_spawn(
        *io, [body, call]() -> boost::asio::awaitable<Reply> { co_return co_await body(*call); },
        [done, cmd = call->cmd](std::exception_ptr e, Reply r) {
          // The exception is tested first, since the reply holds no result when one is set.
          if (!e) {
            done(std::move(r));
            return;
          }
          std::string what = "unknown error";
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            what = ex.what();
          } catch (...) {
          }
          log::get("app_lib")->error("command {} failed: {}", cmd, what);
          done(fail("command " + cmd + " failed: " + what));
        });
  };
}

}  // namespace nimbet::app
