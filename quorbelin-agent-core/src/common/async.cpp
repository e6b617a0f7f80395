#include "common/async.hpp"

#include <algorithm>
#include <cstdlib>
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
// Holds an io_context's count of blocking jobs. An AsyncRuntime waits for the count itself
// before its io_context goes; this service's shutdown waits as well, for io_contexts used on
// their own. Asio shuts services down in the reverse order of their creation, so this one goes
// before the scheduler it posts completions to (and before every service made earlier): its
// shutdown waits for the running jobs while their completions can still be queued there (and
// are then destroyed with the scheduler's queue).
class BlockingJobsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingJobsService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), count(std::make_shared<BlockingJobs::Count>()) {}
  void shutdown() override { BlockingJobs::wait_idle(context(), "an io_context"); }
  const std::shared_ptr<BlockingJobs::Count> count;
};

// The count whose job the calling pool thread is running, if any.
thread_local const BlockingJobs::Count* running_job_of = nullptr;

[[noreturn]] void programmer_error(const std::string& text) {
  log_line(text);
  std::abort();
}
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

BlockingJobs::Running::Running(const Count* count) noexcept : previous_(running_job_of) {
  running_job_of = count;
}

BlockingJobs::Running::~Running() { running_job_of = previous_; }

std::shared_ptr<BlockingJobs::Count> BlockingJobs::of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingJobsService>(ctx).count;
}

void BlockingJobs::refuse_own_job(asio::execution_context& ctx, const char* who) {
  if (running_job_of && running_job_of == asio::use_service<BlockingJobsService>(ctx).count.get()) {
    programmer_error(std::string(who) + " was destroyed from one of its own blocking jobs, which " +
                     "it would wait for for ever; destroy it from another thread");
  }
}

void BlockingJobs::wait_idle(asio::execution_context& ctx, const char* who) {
  refuse_own_job(ctx, who);
  auto& count = *asio::use_service<BlockingJobsService>(ctx).count;
  std::unique_lock g(count.m);
  count.idle.wait(g, [&] { return count.running == 0; });
}
}  // namespace detail

AsyncRuntime::AsyncRuntime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  std::lock_guard g(thread_ids_m_);
  for (const auto& t : threads_) thread_ids_.push_back(t.get_id());
}

AsyncRuntime::~AsyncRuntime() {
  refuse_own_thread("destroyed");
  detail::BlockingJobs::refuse_own_job(io_, "an asynchronous runtime");
  stop();
  // Nothing of the runtime runs any more but its blocking jobs. Waiting for them here, before
  // the io_context and any of its services shut down, keeps every strand and other executor of
  // the runtime standing while the last completions are posted: they wait in their queues and
  // go with the io_context, on this thread.
  detail::BlockingJobs::wait_idle(io_, "an asynchronous runtime");
}

void AsyncRuntime::refuse_own_thread(const char* what) const {
  const auto self = std::this_thread::get_id();
  std::lock_guard g(thread_ids_m_);
  for (const auto& id : thread_ids_) {
    if (id == self) {
      detail::programmer_error(std::string("an asynchronous runtime was ") + what +
                               " from one of its own threads, which would wait to join itself; " +
                               "do that from another thread");
    }
  }
}

void AsyncRuntime::stop() {
  refuse_own_thread("stopped");
  std::call_once(stopped_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard g(thread_ids_m_);
    thread_ids_.clear();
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
