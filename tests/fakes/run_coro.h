// Runs coroutines to completion on a private single-threaded io_context, for tests.
#pragma once
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace nimbet::test {

template <class T>
T run_coro(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    // When the coroutine threw, v carries no result, so out stays empty.
    if (!e) out.emplace(std::move(v));
  });
  // Returns once no work is left, so the locals captured by reference outlive the handler.
  io.run();
  // Must come before out is dereferenced, because out holds nothing after an exception.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_coro(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace nimbet::test
