#include "common/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qb {
namespace {

// Lets every handler already queued on a one-thread runtime run before we look.
Task<void> settle(int rounds = 64) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
  AsyncRuntime rt(2);
  auto result = rt.block_on([]() -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids;
    ids.push_back(std::this_thread::get_id());
    auto pool_id = co_await run_blocking([] { return std::this_thread::get_id(); });
    ids.push_back(pool_id);
    ids.push_back(std::this_thread::get_id());
    // A move-only result and a function without a result.
    auto owned = co_await run_blocking([] { return std::make_unique<int>(41); });
    int seen = 0;
    co_await run_blocking([&] { seen = *owned + 1; });
    if (seen != 42) ids.clear();
    co_return ids;
  }());
  ASSERT_EQ(result.size(), 3u);
  EXPECT_NE(result[1], result[0]);
  EXPECT_NE(result[1], result[2]);
  // The coroutine resumed on a runtime thread, not on the pool thread.
  EXPECT_NE(result[2], std::this_thread::get_id());
}

TEST(RunBlocking, ManyCallsInParallelAllComplete) {
  AsyncRuntime rt(3);
  std::atomic<int> done{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<int>> fs;
    for (int i = 0; i < 64; ++i) {
      fs.push_back(asio::co_spawn(ex, [i]() -> Task<int> {
        co_return co_await run_blocking([i] { return i * 2; });
      }, asio::use_future));
    }
    int sum = 0;
    for (auto& f : fs) {
      sum += co_await run_blocking([&f] { return f.get(); });
    }
    done = sum;
  }());
  EXPECT_EQ(done.load(), 64 * 63);
}

TEST(AsyncMutex, ExclusiveUnderContention) {
  AsyncRuntime rt(4);
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  long counter = 0;  // deliberately not atomic: the lock must protect it
  constexpr int kTasks = 64, kRounds = 50;
  std::vector<std::future<void>> fs;
  for (int t = 0; t < kTasks; ++t) {
    fs.push_back(asio::co_spawn(rt.io(), [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await mu.lock();
        int now = ++inside;
        int prev = max_inside.load();
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
        long c = counter;
        co_await asio::post(ex, asio::use_awaitable);  // let others run while we hold it
        counter = c + 1;
        --inside;
      }
    }, asio::use_future));
  }
  for (auto& f : fs) f.get();
  EXPECT_EQ(counter, long(kTasks) * kRounds);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndTryLockFailsWhileHeld) {
  AsyncRuntime rt(1);
  AsyncMutex mu;
  std::vector<int> order;
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mu.lock();
    EXPECT_FALSE(mu.try_lock().has_value());
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(ex, [&, i]() -> Task<void> {
        auto g = co_await mu.lock();
        order.push_back(i);
        co_await settle(3);
      }, asio::detached);
      co_await settle(4);
    }
    EXPECT_TRUE(order.empty());
    held.unlock();
    while (order.size() < 4) co_await settle(1);
    co_await settle();
    EXPECT_FALSE(mu.is_locked());
    auto again = mu.try_lock();
    EXPECT_TRUE(again.has_value());
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndQueuedWriterHoldsBackLaterReaders) {
  AsyncRuntime rt(1);
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::optional<AsyncRwLock::Guard> writer_guard;
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // a second reader gets in beside the first
    events.push_back("two readers");
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto g = co_await lock.write();
      events.push_back("writer");
      writer_guard.emplace(std::move(g));
    }, asio::detached);
    co_await settle();
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto g = co_await lock.read();
      events.push_back("late reader");
    }, asio::detached);
    co_await settle();
    EXPECT_EQ(events.size(), 1u) << "writer or late reader got in beside the readers";
    r1.unlock();
    co_await settle();
    EXPECT_EQ(events.size(), 1u) << "writer got in while a reader still held the lock";
    r2.unlock();
    co_await settle();
    EXPECT_EQ(events.size(), 2u);
    writer_guard.reset();
    co_await settle();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"two readers", "writer", "late reader"}));
}

TEST(AsyncRwLock, StressKeepsWritersAlone) {
  AsyncRuntime rt(4);
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, violations{0}, max_readers{0};
  long value = 0;
  std::vector<std::future<void>> fs;
  for (int t = 0; t < 32; ++t) {
    bool is_writer = t % 4 == 0;
    fs.push_back(asio::co_spawn(rt.io(), [&, is_writer]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int r = 0; r < 40; ++r) {
        if (is_writer) {
          auto g = co_await lock.write();
          if (++writers != 1 || readers.load() != 0) ++violations;
          long v = value;
          co_await asio::post(ex, asio::use_awaitable);
          value = v + 1;
          --writers;
        } else {
          auto g = co_await lock.read();
          int now = ++readers;
          if (writers.load() != 0) ++violations;
          int prev = max_readers.load();
          while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {}
          co_await asio::post(ex, asio::use_awaitable);
          --readers;
        }
      }
    }, asio::use_future));
  }
  for (auto& f : fs) f.get();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(value, 8 * 40);
}

TEST(WhenAll, RunsTasksConcurrentlyKeepsOrderAndSurvivesAThrowingTask) {
  AsyncRuntime rt(2);
  auto results = rt.block_on([]() -> Task<std::vector<std::optional<int>>> {
    // Each task waits for the one after it to have started, which only works when all run at
    // once; the last one throws.
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back([](int i, std::shared_ptr<std::atomic<int>> started) -> Task<int> {
        ++*started;
        while (started->load() < 5) co_await settle(1);
        if (i == 4) throw std::runtime_error("task failed");
        co_return i * 10;
      }(i, started));
    }
    co_return co_await when_all(std::move(tasks));
  }());
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], std::optional<int>(i * 10));
  EXPECT_FALSE(results[4].has_value());
  auto none = rt.block_on(when_all(std::vector<Task<int>>{}));
  EXPECT_TRUE(none.empty());
}


// Runtimes come and go around blocking jobs, timers and cancelled tasks. Nothing of a runtime
// may be touched after it is gone: run under AddressSanitizer, a job that still held the
// caller's work guard or handler when the runtime was destroyed shows as a use-after-free.
// Each coroutine frame counts itself, so a frame lost or destroyed twice shows too.
struct FrameCount {
  std::atomic<int> alive{0};
  std::atomic<int> finished{0};
};
struct InFrame {
  explicit InFrame(FrameCount& c) : count(c) { ++count.alive; }
  ~InFrame() { --count.alive; }
  FrameCount& count;
};

constexpr int kLifetimeRounds = 200;

TEST(RuntimeLifetime, RuntimeDestroyedRightAfterItsBlockingJobs) {
  for (int round = 0; round < kLifetimeRounds; ++round) {
    int seen = 0;
    {
      AsyncRuntime rt(2);
      seen = rt.block_on([]() -> Task<int> {
        int a = co_await run_blocking([] { return 20; });
        co_await run_blocking([] {});
        int b = co_await run_blocking([] { return 22; });
        co_return a + b;
      }());
    }
    ASSERT_EQ(seen, 42) << "round " << round;
  }
}

TEST(RuntimeLifetime, DestroyingARuntimeWaitsForTheJobsStillRunning) {
  constexpr int kTasks = 6;
  for (int round = 0; round < kLifetimeRounds / 4; ++round) {
    FrameCount count;
    std::atomic<int> started{0};
    std::atomic<int> jobs_done{0};
    std::atomic<bool> open{false};
    std::thread opener;
    {
      AsyncRuntime rt(2);
      auto busy_job = [&] {
        ++started;
        // A job that is still busy when its runtime is asked to go.
        while (!open.load()) std::this_thread::yield();
        ++jobs_done;
      };
      for (int i = 0; i < kTasks; ++i) {
        rt.spawn([](FrameCount& c, auto job) -> Task<void> {
          InFrame here(c);
          co_await run_blocking(job);
          ++c.finished;
        }(count, busy_job));
      }
      // A job whose answer travels another way is waited for just the same.
      post_blocking_job(rt.executor(), busy_job);
      while (started.load() < kTasks + 1) std::this_thread::yield();
      // The jobs may end only once the runtime has begun to go: its io_context stops first.
      opener = std::thread([&open, &io = rt.io()] {
        while (!io.stopped()) std::this_thread::yield();
        open = true;
      });
    }
    opener.join();
    ASSERT_EQ(jobs_done.load(), kTasks + 1) << "round " << round;
    // The runtime had stopped before any job ended, so no task resumed; every frame is gone.
    ASSERT_EQ(count.finished.load(), 0) << "round " << round;
    ASSERT_EQ(count.alive.load(), 0) << "round " << round;
  }
}

TEST(RuntimeLifetime, StoppedRuntimeDropsTheTasksItsJobsHandBack) {
  for (int round = 0; round < kLifetimeRounds / 4; ++round) {
    FrameCount count;
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};
    {
      AsyncRuntime rt(1);
      rt.spawn([](FrameCount& c, std::atomic<bool>& started, std::atomic<bool>& open) -> Task<void> {
        InFrame here(c);
        co_await run_blocking([&] {
          started = true;
          while (!open.load()) std::this_thread::yield();
        });
        ++c.finished;
      }(count, started, open));
      while (!started.load()) std::this_thread::yield();
      rt.stop();
      // The job hands its completion to a runtime that no longer runs.
      open = true;
    }
    ASSERT_EQ(count.finished.load(), 0) << "round " << round;
    ASSERT_EQ(count.alive.load(), 0) << "round " << round;
  }
}

TEST(RuntimeLifetime, TimersCancelledTasksAndJobsAtAnyPointOfTheEnd) {
  for (int round = 0; round < kLifetimeRounds; ++round) {
    FrameCount count;
    // The signals outlive the runtime: the tasks keep their slots until their frames go.
    std::vector<asio::cancellation_signal> cancels(4);
    {
      AsyncRuntime rt(2);
      // A cancellation signal and its slots must be used on one thread at a time: the tasks
      // and the signals share a strand.
      asio::any_io_executor ex = asio::make_strand(rt.executor());
      for (int i = 0; i < 12; ++i) {
        auto task = [](FrameCount& c, int i) -> Task<void> {
          InFrame here(c);
          if (i % 3 == 0) co_await run_blocking([] {});
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50 * i));
          std::error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec && i % 2 == 0) co_await run_blocking([] {});
          ++c.finished;
        }(count, i);
        if (i < 4) {
          asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(cancels[i].slot(), asio::detached));
        } else {
          asio::co_spawn(ex, std::move(task), asio::detached);
        }
      }
      // Cancel some on their strand, then let the runtime go at whatever point the rest have
      // reached.
      std::promise<void> cancelled;
      asio::post(ex, [&] {
        for (auto& c : cancels) c.emit(asio::cancellation_type::terminal);
        cancelled.set_value();
      });
      cancelled.get_future().wait();
    }
    ASSERT_EQ(count.alive.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace qb
