#pragma once
// Runs one coroutine to its end on an io_context of its own: for tests and benchmarks,
// which drive the asynchronous layers from plain code.
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mavo/wire/asio.h"

namespace mavo::core::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(
      ioc, [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(t)); },
      boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

}  // namespace mavo::core::testing
