// Runs a coroutine on a strand of its own.
//
// The awaitable operators (a || b, a && b) start their operands as separate coroutines on the
// caller's executor and cancel the loser from the winner's completion. On the agent's
// multi-threaded io_context those coroutines could run on two threads at once, so the
// cancellation would race with the other operand's own work. Code that combines operations
// that way runs through on_own_strand, which keeps all of it on one strand whatever executor the
// caller uses. Cancellation of the caller still reaches the task.
#pragma once

#include <asio.hpp>

#include <utility>

#include "common/async.hpp"

namespace qb {

template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto executor = co_await asio::this_coro::executor;
  // Named, not temporaries: GCC 12 destroys temporaries made for a call inside co_await twice.
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace qb
