#include "common/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Where the frames of a runtime's coroutines die when the runtime goes with blocking jobs still
// running. Every one must die on the thread that destroys the runtime, never on a pool thread,
// and never while another frame of its strand is dying: a strand runs its handlers one at a time,
// and its frames may rely on that up to their end.
struct FrameDeaths {
  std::atomic<int> alive{0};
  std::atomic<int> finished{0};
  std::atomic<int> elsewhere{0};    // frames that died on a thread other than the destroyer's
  std::atomic<int> overlapping{0};  // frames that died while another of their strand was dying
  std::thread::id destroyer = std::this_thread::get_id();
};
struct StrandFrame {
  StrandFrame(FrameDeaths& d, std::atomic<int>& strand_dying) : deaths(d), dying(strand_dying) { ++deaths.alive; }
  ~StrandFrame() {
    bool overlap = dying.fetch_add(1) > 0;
    if (std::this_thread::get_id() != deaths.destroyer) ++deaths.elsewhere;
    // A few turns of the scheduler while this frame is dying, so that another frame of the
    // strand dying on another thread at the same time is seen from one side or the other.
    for (int i = 0; i < 16; ++i) std::this_thread::yield();
    if (dying.fetch_sub(1) > 1) overlap = true;
    if (overlap) ++deaths.overlapping;
    --deaths.alive;
  }
  FrameDeaths& deaths;
  std::atomic<int>& dying;
};

TEST(RuntimeLifetime, FramesOfStrandsMadeAfterTheFirstJobDieOnTheDestroyingThread) {
  struct Case {
    const char* name;
    int strands;
    int tasks_per_strand;
  };
  const Case cases[] = {
      {"one task on each of many strands", 64, 1},
      {"two tasks on each strand", 32, 2},
  };
  constexpr int kRounds = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int tasks = c.strands * c.tasks_per_strand;
    int bad_rounds = 0, elsewhere = 0, overlapping = 0;
    for (int round = 0; round < kRounds; ++round) {
      FrameDeaths deaths;
      std::unique_ptr<std::atomic<int>[]> dying(new std::atomic<int>[c.strands]);
      for (int s = 0; s < c.strands; ++s) dying[s] = 0;
      std::atomic<int> posted{0};
      std::atomic<bool> open{false};
      std::thread opener;
      {
        AsyncRuntime rt(2);
        // A first job before any strand: the strands' service is younger than the runtime's
        // count of blocking jobs, as it is in the agent, where proxy detection and the SOCKS5
        // probe make their strands late.
        rt.block_on(run_blocking([] {}));
        for (int s = 0; s < c.strands; ++s) {
          auto strand = asio::make_strand(rt.executor());
          for (int t = 0; t < c.tasks_per_strand; ++t) {
            asio::co_spawn(strand, [](FrameDeaths& d, std::atomic<int>& dying, std::atomic<int>& posted,
                                      std::atomic<bool>& open) -> Task<void> {
              StrandFrame here(d, dying);
              // Counted before the job is handed over, in the same step of this coroutine:
              // once the runtime's threads have stopped, every counted job is on the pool.
              ++posted;
              co_await run_blocking([&open] {
                while (!open.load()) std::this_thread::yield();
              });
              ++d.finished;
            }(deaths, dying[s], posted, open), asio::detached);
          }
        }
        while (posted.load() < tasks) std::this_thread::yield();
        // More jobs than the pool has threads: most wait in its queue, and all of them end only
        // once the runtime has begun to go, one after another while it is being destroyed.
        opener = std::thread([&open, &io = rt.io()] {
          while (!io.stopped()) std::this_thread::yield();
          open = true;
        });
      }
      opener.join();
      EXPECT_EQ(deaths.alive.load(), 0) << "round " << round;
      EXPECT_EQ(deaths.finished.load(), 0) << "round " << round;
      if (deaths.elsewhere.load() > 0 || deaths.overlapping.load() > 0) ++bad_rounds;
      elsewhere += deaths.elsewhere.load();
      overlapping += deaths.overlapping.load();
    }
    EXPECT_EQ(bad_rounds, 0) << c.name << ": " << bad_rounds << " of " << kRounds
                             << " rounds had frames that died on a pool thread (" << elsewhere
                             << " frames) or beside another of their strand (" << overlapping << " frames)";
  }
}

// Once stop() has joined a runtime's threads, none of the threads that run from then on is the
// runtime's own, even when the system hands one of them a joined thread's id (glibc does so at
// once). Stopping the runtime again and destroying it from such threads must pass; a runtime
// that still compared callers with its joined threads ended the program here.
TEST(RuntimeLifetime, AStoppedRuntimeIsStoppedAgainAndDestroyedFromThreadsStartedLater) {
  constexpr int kRounds = 300;
  int reused_ids = 0, stopped_again = 0, destroyed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto rt = std::make_unique<AsyncRuntime>(2);
    const std::thread::id worker = rt->block_on([]() -> Task<std::thread::id> {
      co_return std::this_thread::get_id();
    }());
    rt->stop();
    auto is_worker = [&] {
      if (std::this_thread::get_id() == worker) ++reused_ids;
    };
    std::thread([&] {
      is_worker();
      rt->stop();
      ++stopped_again;
    }).join();
    std::thread([&] {
      is_worker();
      rt.reset();
      ++destroyed;
    }).join();
  }
  EXPECT_EQ(stopped_again, kRounds);
  EXPECT_EQ(destroyed, kRounds);
  // How often a later thread carried a former worker's id: the case this test is about.
  RecordProperty("threads_with_a_former_workers_id", reused_ids);
}

// Destroys a runtime from where it could only wait for itself. It must end the program with a
// message; should it return instead, the death test fails, and should it hang, so does the test.
enum class DestroyedFrom { job_of_a_coroutine, job_on_its_own, handler, handler_that_stops_it };
void destroy_runtime_from(DestroyedFrom where) {
  auto* rt = new AsyncRuntime(2);
  std::promise<void> returned;
  auto destroy = [rt, &returned] {
    delete rt;
    returned.set_value();
  };
  switch (where) {
    case DestroyedFrom::job_of_a_coroutine:
      rt->spawn([](auto destroy) -> Task<void> { co_await run_blocking(destroy); }(destroy));
      break;
    case DestroyedFrom::job_on_its_own:
      post_blocking_job(rt->executor(), destroy);
      break;
    case DestroyedFrom::handler:
      asio::post(rt->io(), destroy);
      break;
    case DestroyedFrom::handler_that_stops_it:
      asio::post(rt->io(), [rt, &returned] {
        rt->stop();
        returned.set_value();
      });
      break;
  }
  returned.get_future().wait();
}

TEST(RuntimeMisuseDeathTest, DestroyingARuntimeFromItsOwnJobOrThreadEndsTheProgramWithAMessage) {
  // The runtime's threads and the blocking pool are running: the child process starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    DestroyedFrom where;
    const char* message;
  };
  const Case cases[] = {
      {"a blocking job a coroutine waits for", DestroyedFrom::job_of_a_coroutine,
       "an asynchronous runtime was destroyed from one of its own blocking jobs"},
      {"a blocking job nobody waits for", DestroyedFrom::job_on_its_own,
       "an asynchronous runtime was destroyed from one of its own blocking jobs"},
      {"a handler on one of its threads", DestroyedFrom::handler,
       "an asynchronous runtime was destroyed from one of its own threads"},
      {"a handler that stops it", DestroyedFrom::handler_that_stops_it,
       "an asynchronous runtime was stopped from one of its own threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(destroy_runtime_from(c.where), std::string("\\[Quorbelin\\] ") + c.message);
  }
}

}  // namespace
}  // namespace qb
