#include "common/async.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "common/log.hpp"

namespace qb {

asio::thread_pool& blocking_pool() {
  // Blocking work is mostly file system calls and waits for child processes; a handful of
  // threads more than the cores keeps a slow disk from starving the rest.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency() + 2));
  return pool;
}

namespace detail {
namespace {
// Holds an io_context's count of blocking jobs. Asio shuts services down in the reverse order
// of their creation, so this one goes before the scheduler it posts completions to: its
// shutdown waits for the running jobs while their completions can still be queued (and are
// then destroyed with the scheduler's queue).
class BlockingJobsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingJobsService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), count(std::make_shared<BlockingJobs::Count>()) {}
  void shutdown() override { wait(); }
  void wait() {
    std::unique_lock g(count->m);
    count->idle.wait(g, [&] { return count->running == 0; });
  }
  const std::shared_ptr<BlockingJobs::Count> count;
};
}  // namespace

BlockingJobs::Ticket::Ticket(std::shared_ptr<Count> count) : count_(std::move(count)) {
  std::lock_guard g(count_->m);
  ++count_->running;
}

void BlockingJobs::Ticket::leave() noexcept {
  if (!count_) return;
  // The count outlives the io_context if need be: this ticket holds a share of it.
  auto count = std::move(count_);
  std::lock_guard g(count->m);
  if (--count->running == 0) count->idle.notify_all();
}

std::shared_ptr<BlockingJobs::Count> BlockingJobs::of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingJobsService>(ctx).count;
}
}  // namespace detail

AsyncRuntime::AsyncRuntime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The io_context, destroyed after this body, waits for the blocking jobs still running.
AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
  std::call_once(stopped_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  });
}

namespace detail {
void log_escaped_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_line(std::string("background task ended with an exception: ") + ex.what());
  } catch (...) {
    log_line("background task ended with an exception");
  }
}
}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- AsyncMutex ----

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock g(m_);
        if (!locked_) {
          // Released between our first try and now: take it without parking.
          locked_ = true;
          g.unlock();
          detail::make_waiter(std::move(handler))->resume();
          return;
        }
        waiters_.push_back(detail::make_waiter(std::move(handler)));
      },
      asio::use_awaitable);
  // The releasing side handed the lock over to us before resuming us.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard g(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard g(m_);
  return locked_;
}

void AsyncMutex::release() {
  std::unique_ptr<detail::Waiter> next;
  {
    std::lock_guard g(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume();
}

// ---- AsyncRwLock ----

Task<AsyncRwLock::Guard> AsyncRwLock::read() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock g(m_);
        if (!writer_ && queue_.empty()) {
          ++readers_;
          g.unlock();
          detail::make_waiter(std::move(handler))->resume();
          return;
        }
        queue_.push_back(Pending{false, detail::make_waiter(std::move(handler))});
      },
      asio::use_awaitable);
  co_return Guard(this, false);
}

Task<AsyncRwLock::Guard> AsyncRwLock::write() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock g(m_);
        if (!writer_ && readers_ == 0 && queue_.empty()) {
          writer_ = true;
          g.unlock();
          detail::make_waiter(std::move(handler))->resume();
          return;
        }
        queue_.push_back(Pending{true, detail::make_waiter(std::move(handler))});
      },
      asio::use_awaitable);
  co_return Guard(this, true);
}

void AsyncRwLock::release(bool writer) {
  std::vector<std::unique_ptr<detail::Waiter>> wake;
  {
    std::lock_guard g(m_);
    if (writer) {
      writer_ = false;
    } else {
      --readers_;
    }
    if (writer_ || readers_ > 0 || queue_.empty()) {
      // Still held (by other readers), or nobody waits.
    } else if (queue_.front().writer) {
      writer_ = true;
      wake.push_back(std::move(queue_.front().waiter));
      queue_.pop_front();
    } else {
      // Every reader at the head of the queue goes in together; the first writer behind them
      // waits until they are all done.
      while (!queue_.empty() && !queue_.front().writer) {
        ++readers_;
        wake.push_back(std::move(queue_.front().waiter));
        queue_.pop_front();
      }
    }
  }
  for (auto& w : wake) w->resume();
}

}  // namespace qb
