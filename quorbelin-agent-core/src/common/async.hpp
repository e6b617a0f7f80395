// The asynchronous runtime of the agent: standalone Asio with C++20 coroutines.
//
// Work that waits (sockets, timers, child processes) runs as coroutines (`Task<T>`, which is
// `asio::awaitable<T>`) on an io_context that a few worker threads run (`AsyncRuntime`). Work
// that blocks a thread (file system calls, waitpid, libcurl's easy interface) must not run on
// those threads: a coroutine hands it to the process-wide blocking pool with run_blocking and
// resumes on its own executor with the result. Operations that must not overlap (start, stop
// and restart of an instance, the stored registry) take an AsyncMutex or AsyncRwLock, which
// suspend the coroutine instead of blocking its thread.
//
//   qb::AsyncRuntime rt(2);
//   qb::AsyncMutex lock;
//   qb::Task<int> count_lines(std::string path) {
//     auto guard = co_await lock.lock();                      // released at scope end
//     co_return co_await qb::run_blocking([&] { return read_and_count(path); });
//   }
//   int n = rt.block_on(count_lines("/tmp/x"));               // from a non-worker thread only
//
// Lifetimes across threads. A job on the blocking pool belongs to the runtime of the coroutine
// that handed it over, and two rules keep it from touching that runtime once it may be gone:
//   - The job hands everything of its caller back with the completion. The function it ran is
//     destroyed on the pool before the completion is posted, and the completion carries the
//     caller's handler together with the work guard that keeps the caller's io_context from
//     running out of work; both are released on the caller's executor, after the handler ran.
//     After the post the pool thread holds nothing of the caller's.
//   - A runtime waits for its jobs before anything of it shuts down. Every io_context that hands
//     out blocking jobs counts them (a small service of its own). AsyncRuntime's destructor stops
//     the io_context, joins its threads and then waits until that count is zero, before the
//     io_context and any of its services go. So every strand and every other executor of the
//     runtime, whenever it was made, still stands when the last job posts its completion; a
//     completion that reaches the stopped runtime waits in a queue and is destroyed with the
//     io_context, on the thread that destroys the runtime, like every other task still
//     suspended there: destroying a runtime ends its tasks where they stand. No frame of the
//     runtime's coroutines is ever destroyed on a pool thread, and two frames of one strand are
//     never destroyed at the same time.
//     A bare io_context that hands out jobs waits for them too, in the shutdown of its count's
//     service. Asio shuts services down newest first, so there the rule holds only for services
//     made before its first job: strands made later are shut down before the wait, and a
//     completion posted to one of them is destroyed on the pool thread. Code that runs
//     coroutines with blocking jobs uses an AsyncRuntime.
// Blocking jobs therefore must end by themselves: a job that waits for something only its own
// runtime could deliver would hold that runtime's destruction for ever. For the same reason a
// runtime must never be destroyed from one of its own blocking jobs (it would wait for the job
// that destroys it), nor stopped or destroyed from one of its own threads (the thread would wait
// to join itself). Both are programmer errors: the runtime reports them on standard error and
// ends the program at once instead of hanging.
//
// Functions handed to run_blocking must not throw (errors are values in this code base); an
// exception escaping one ends the program.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qb {

template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide pool for blocking work. Sized once, on first use.
asio::thread_pool& blocking_pool();

// An io_context with its own worker threads. The threads keep running until the runtime is
// destroyed (or stop() is called), even when no work is queued.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads = 2);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a coroutine that nobody waits for. An exception escaping it is logged.
  template <class T>
  void spawn(Task<T> task);

  // Runs a coroutine on the runtime and waits for its result on the calling thread. Never call
  // it from one of the runtime's own threads: that thread would wait for itself.
  template <class T>
  T block_on(Task<T> task);

  // Stops the io_context and joins the worker threads; later calls do nothing. The blocking
  // jobs still running go on; the destructor waits for them. Never call it from one of the
  // runtime's own threads (the program ends: the thread would wait to join itself).
  void stop();

 private:
  // Ends the program with a message when the calling thread is one of the runtime's own.
  void refuse_own_thread(const char* what) const;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // The worker threads' ids while they run (joining clears a thread's own id). Emptied once
  // stop() has joined them: the system hands a joined thread's id to threads started later, and
  // those are not the runtime's.
  mutable std::mutex thread_ids_m_;
  std::vector<std::thread::id> thread_ids_;
  std::once_flag stopped_;
};

namespace detail {
void log_escaped_exception(std::exception_ptr e);
}

template <class T>
void AsyncRuntime::spawn(Task<T> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e, auto&&...) {
    if (e) detail::log_escaped_exception(e);
  });
}

namespace detail {
// asio needs a default-constructible result to report an exception; an optional always is.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

template <class T>
T AsyncRuntime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    std::future<void> f = asio::co_spawn(io_, std::move(task), asio::use_future);
    f.get();
  } else {
    std::future<std::optional<T>> f = asio::co_spawn(io_, detail::as_optional(std::move(task)), asio::use_future);
    return std::move(*f.get());
  }
}

namespace detail {
// The count of blocking jobs that an io_context has handed to the pool and that have not yet
// handed their completion back. One per io_context, found through the context's services.
class BlockingJobs {
 public:
  struct Count {
    std::mutex m;
    std::condition_variable idle;
    std::size_t running = 0;
  };

  // One job's place in the count; leaving it (or destroying the ticket) ends the job's share.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Count> count);
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { leave(); }
    void leave() noexcept;
    const Count* count() const { return count_.get(); }

   private:
    std::shared_ptr<Count> count_;
  };

  // Marks the calling pool thread, for the scope's life, as running a job of `count`, so that
  // a wait for that count from inside the job is caught instead of hanging.
  class Running {
   public:
    explicit Running(const Count* count) noexcept;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    const Count* previous_;
  };

  // The count of the io_context that ex belongs to.
  static std::shared_ptr<Count> of(const asio::any_io_executor& ex);

  // Ends the program with a message naming `who` when the calling thread is running a job of
  // ctx: ctx is being destroyed from inside a job it would wait for.
  static void refuse_own_job(asio::execution_context& ctx, const char* who);

  // Waits until no job of ctx is running (after refuse_own_job).
  static void wait_idle(asio::execution_context& ctx, const char* who);
};

// Carries a caller's handler back to the caller's executor, with the work guard that kept that
// executor's io_context busy meanwhile. The guard goes on the caller's thread, after the handler.
template <class Handler>
struct BlockingCompletion {
  using Executor = asio::associated_executor_t<Handler>;
  Handler handler;
  asio::executor_work_guard<Executor> work;

  void operator()() {
    auto kept = std::move(work);
    std::move(handler)();
  }
};

// Runs fn on the blocking pool, counted as a job of owner's io_context, and destroys fn there.
template <class F>
void post_counted(const asio::any_io_executor& owner, F fn) {
  BlockingJobs::Ticket ticket(BlockingJobs::of(owner));
  asio::post(blocking_pool(), [fn = std::optional<F>(std::move(fn)), ticket = std::move(ticket)]() mutable noexcept {
    {
      BlockingJobs::Running running(ticket.count());
      (*fn)();
      fn.reset();
    }
    ticket.leave();
  });
}

// Posts fn to the blocking pool; when it has run, resumes the waiting coroutine on its own
// executor. See the opening comment for who releases what, and where.
template <class F>
auto post_blocking(F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [fn = std::move(fn)](auto handler) mutable {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        BlockingJobs::Ticket ticket(BlockingJobs::of(ex));
        std::optional<BlockingCompletion<Handler>> completion(
            BlockingCompletion<Handler>{std::move(handler), asio::make_work_guard(ex)});
        asio::post(blocking_pool(), [fn = std::optional<F>(std::move(fn)), completion = std::move(completion),
                                     ticket = std::move(ticket)]() mutable noexcept {
          {
            BlockingJobs::Running running(ticket.count());
            (*fn)();
            fn.reset();
            // Even a copy of the caller's executor is the caller's: a strand's keeps the strand
            // alive. It goes before the ticket does, with what is left of the completion.
            auto target = completion->work.get_executor();
            asio::post(target, std::move(*completion));
            completion.reset();
          }
          ticket.leave();
        });
      },
      asio::use_awaitable);
}

template <class R, class F>
Task<R> run_blocking_value(F fn) {
  // The slot lives in this coroutine's frame, which stays put while we are suspended.
  std::optional<R> slot;
  co_await post_blocking([&slot, &fn] { slot.emplace(fn()); });
  co_return std::move(*slot);
}

template <class F>
Task<void> run_blocking_void(F fn) {
  co_await post_blocking([&fn] { fn(); });
}
}  // namespace detail

// Runs fn() on the blocking pool and resumes the calling coroutine on its own executor with
// fn's result.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::run_blocking_void(std::move(fn));
  } else {
    return detail::run_blocking_value<R>(std::move(fn));
  }
}

// Runs fn on the blocking pool without waiting for it, for work whose answer travels another
// way (a channel, say). It counts as a job of owner's io_context, which is not destroyed while
// fn runs; fn itself is destroyed on the pool.
template <class F>
void post_blocking_job(const asio::any_io_executor& owner, F fn) {
  detail::post_counted(owner, std::move(fn));
}

// Suspends the calling coroutine for d.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
// A parked coroutine: resuming it posts its completion to the coroutine's own executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};
template <class H>
struct WaiterFor final : Waiter {
  explicit WaiterFor(H h) : handler(std::move(h)) {}
  void resume() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::move(handler));
  }
  H handler;
};
template <class H>
std::unique_ptr<Waiter> make_waiter(H h) {
  return std::make_unique<WaiterFor<H>>(std::move(h));
}
}  // namespace detail

// Runs every task at once on the calling coroutine's executor and resumes when all have
// finished. Each result is in its task's position; a task that ended with an exception leaves
// an empty slot (the exception is logged).
namespace detail {
template <class T>
Task<std::optional<T>> catching(Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  try {
    T value = co_await std::move(task);
    result.emplace(std::move(value));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) log_escaped_exception(error);
  co_return result;
}
}  // namespace detail

namespace detail {
// Kept outside when_all: g++ 12 mishandles a class declared inside a coroutine body.
template <class T>
struct WhenAllState {
  std::mutex m;
  std::size_t remaining = 0;
  std::vector<std::optional<T>> results;
  std::unique_ptr<Waiter> waiter;
};
}  // namespace detail

template <class T>
Task<std::vector<std::optional<T>>> when_all(std::vector<Task<T>> tasks) {
  auto state = std::make_shared<detail::WhenAllState<T>>();
  state->remaining = tasks.size();
  state->results.resize(tasks.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ex, detail::catching(std::move(tasks[i])), [state, i](std::exception_ptr, std::optional<T> value) {
      std::unique_ptr<detail::Waiter> wake;
      {
        std::lock_guard g(state->m);
        state->results[i] = std::move(value);
        if (--state->remaining == 0) wake = std::move(state->waiter);
      }
      if (wake) wake->resume();
    });
  }
  // The initiation holds a plain pointer: g++ 12 can destroy a temporary in a co_await
  // expression twice, which must not touch a reference count. `state` outlives the wait.
  auto* raw = state.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [raw](auto handler) {
        auto* state = raw;
        std::unique_lock g(state->m);
        auto w = detail::make_waiter(std::move(handler));
        if (state->remaining == 0) {
          g.unlock();
          w->resume();
          return;
        }
        state->waiter = std::move(w);
      },
      asio::use_awaitable);
  co_return std::move(state->results);
}

// A mutual-exclusion lock for coroutines. Waiters are served first come, first served; the
// lock passes directly to the next waiter on release, so nobody can barge in between.
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is ours.
  Task<Guard> lock();
  // Takes the lock if it is free right now.
  std::optional<Guard> try_lock();
  // True while someone holds the lock (a snapshot; for status displays).
  bool is_locked() const;

 private:
  void release();
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::unique_ptr<detail::Waiter>> waiters_;
};

// A read-write lock for coroutines: many readers or one writer. Requests are served in
// arrival order, so a waiting writer holds back readers that come after it (no starvation).
class AsyncRwLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool writer) : l_(l), writer_(writer) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), writer_(o.writer_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
        writer_ = o.writer_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(writer_);
    }
    bool owns_lock() const { return l_ != nullptr; }

   private:
    AsyncRwLock* l_ = nullptr;
    bool writer_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<Guard> read();
  Task<Guard> write();

 private:
  struct Pending {
    bool writer;
    std::unique_ptr<detail::Waiter> waiter;
  };
  void release(bool writer);
  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Pending> queue_;
};

}  // namespace qb
