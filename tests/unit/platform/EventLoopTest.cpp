#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

class EventLoopTest : public test::MainQueueTest {};

TEST_F(EventLoopTest, DelayedTasksFireInVirtualTimeInDueOrder) {
  std::vector<int> fired;
  MainQueue::postAfter(40 * kNsPerSec, [&] { fired.push_back(40); });
  MainQueue::postAfter(1 * kNsPerSec, [&] { fired.push_back(1); });
  MainQueue::postAfter(30 * kNsPerSec, [&] { fired.push_back(30); });
  MainQueue::postAfter(6 * kNsPerSec, [&] { fired.push_back(6); });
  drain();
  EXPECT_TRUE(fired.empty());
  advance(999 * kNsPerMs);
  EXPECT_TRUE(fired.empty());
  advance(1 * kNsPerMs);
  EXPECT_EQ(fired, std::vector<int>{1});
  advance(39 * kNsPerSec, 100 * kNsPerMs);
  EXPECT_EQ(fired, (std::vector<int>{1, 6, 30, 40}));
}

TEST_F(EventLoopTest, CancelledTimerNeverFires) {
  bool fired = false;
  TimerHandle h = MainQueue::postAfter(kNsPerSec, [&] { fired = true; });
  h.cancel();
  advance(2 * kNsPerSec);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(h.cancelled());
}

// A cancelled timer lets go of its task, and of what the task holds, at the
// cancel: an owner the task holds weakly (sharing one allocation with its
// control block) is freed then, not when the timer would have fallen due.
TEST_F(EventLoopTest, ACancelledTimerLetsGoOfItsTaskAtOnce) {
  struct Case {
    const char* name;
    bool repeating;
    int firesFirst;
  };
  for (const Case& c : {Case{"once", false, 0}, Case{"repeating", true, 0},
                        Case{"repeating, after two fires", true, 2}}) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> weak = held;
    Task task = [held = std::move(held)] { ++*held; };
    TimerHandle h = c.repeating ? loop_->repeat(kNsPerSec, std::move(task))
                                : loop_->postAfter(5 * kNsPerSec, std::move(task));
    if (c.firesFirst) advance(c.firesFirst * kNsPerSec);
    ASSERT_EQ(weak.expired() ? -1 : *weak.lock(), c.firesFirst);
    h.cancel();
    EXPECT_TRUE(weak.expired()) << "still held by the cancelled timer";
    advance(10 * kNsPerSec, kNsPerSec);
  }
}

// A task that cancels its own timer as it runs goes on to its end with what it captured.
TEST_F(EventLoopTest, ATaskCancellingItsOwnTimerRunsToItsEnd) {
  TimerHandle h;
  std::vector<std::string> seen;
  h = loop_->repeat(kNsPerSec, [&h, &seen, text = std::string(64, 'x')] {
    h.cancel();
    seen.push_back(text);
  });
  advance(3 * kNsPerSec, kNsPerSec);
  EXPECT_EQ(seen, std::vector<std::string>{std::string(64, 'x')});
}

TEST_F(EventLoopTest, RepeatingTimerKeepsItsCadence) {
  std::vector<int64_t> at;
  const int64_t start = clock_.nowNs();
  TimerHandle h = loop_->repeat(kNsPerSec, [&] { at.push_back(clock_.nowNs() - start); });
  // Late by 300 ms: the next fire stays on the whole-second grid.
  advance(1300 * kNsPerMs, 1300 * kNsPerMs);
  advance(700 * kNsPerMs, 700 * kNsPerMs);
  // A stall of 3.5 s: missed fires are skipped, not replayed in a burst.
  advance(3500 * kNsPerMs, 3500 * kNsPerMs);
  advance(500 * kNsPerMs, 500 * kNsPerMs);
  h.cancel();
  advance(5 * kNsPerSec);
  EXPECT_EQ(at, (std::vector<int64_t>{1300 * kNsPerMs, 2000 * kNsPerMs, 5500 * kNsPerMs,
                                      6000 * kNsPerMs}));
}

TEST_F(EventLoopTest, SyncRunsInlineOnItsOwnThread) {
  int n = 0;
  MainQueue::sync([&] { ++n; });
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(MainQueue::isMainThread());
}

TEST_F(EventLoopTest, EndOfTurnTasksRunAfterTheWholeBatch) {
  std::vector<std::string> order;
  loop_->post([&] {
    order.push_back("a");
    loop_->postAtEndOfTurn([&] { order.push_back("end"); });
  });
  loop_->post([&] { order.push_back("b"); });
  drain();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "end"}));
}

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnThreadAndSyncWaits) {
  SerialQueue q("kst-test-serial-queue-long-name");
  std::vector<int> order;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i)
    q.post([&, i] {
      order.push_back(i);
      worker = std::this_thread::get_id();
    });
  q.sync([] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(q.isCurrent());
  bool nestedInline = false;
  q.sync([&] { q.sync([&] { nestedInline = q.isCurrent(); }); });
  EXPECT_TRUE(nestedInline);
}

TEST(SerialQueueTest, DelayedTaskOnAManualClockWaitsForTheClock) {
  ManualClock clock;
  SerialQueue q("kst-manual", clock);
  std::atomic<bool> fired{false};
  q.postAfter(6 * kNsPerSec, [&] { fired = true; });
  q.sync([] {});  // the queue has looked at its timers and found none due
  EXPECT_FALSE(fired);
  clock.advance(6 * kNsPerSec);
  q.sync([] {});  // due timers run before later posts
  EXPECT_TRUE(fired);
}

// Cancelled from another thread: a pending timer's task goes at once; a
// running one's only once it has returned, on the queue's thread.
TEST(SerialQueueTest, ATimerCancelledFromAnotherThreadNeverLosesItsTaskWhileItRuns) {
  ManualClock clock;
  SerialQueue q("kst-cancel", clock);
  std::promise<void> entered, leave;
  std::shared_future<void> left = leave.get_future().share();
  auto running = std::make_shared<std::string>("captured");
  auto pending = std::make_shared<std::string>("pending");
  std::weak_ptr<std::string> weakRunning = running, weakPending = pending;
  std::string seen;
  TimerHandle first = q.postAfter(kNsPerSec, [running = std::move(running), &entered, left, &seen] {
    entered.set_value();
    left.wait();
    seen = *running;
  });
  TimerHandle second = q.postAfter(2 * kNsPerSec, [pending = std::move(pending)] {});
  clock.advance(kNsPerSec);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  second.cancel();
  EXPECT_TRUE(weakPending.expired());
  first.cancel();
  EXPECT_FALSE(weakRunning.expired()) << "the running task lost what it holds";
  leave.set_value();
  q.sync([] {});
  EXPECT_EQ(seen, "captured");
  EXPECT_TRUE(weakRunning.expired());
}

TEST(SerialQueueTest, RealTimeDelayFires) {
  SerialQueue q("kst-real");
  std::promise<int64_t> firedAt;
  const int64_t start = hostTimeNs();
  q.postAfter(20 * kNsPerMs, [&] { firedAt.set_value(hostTimeNs()); });
  auto f = firedAt.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(f.get() - start, 20 * kNsPerMs);
}

}  // namespace
}  // namespace kst

namespace kst {
namespace {

// Whatever owns a queue may lose its last owner inside one of the queue's own tasks.
TEST(SerialQueueTest, ATaskMayDestroyItsOwnQueue) {
  struct Owner {
    SerialQueue queue{"kst-self-owned"};
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> ran;
  Owner* raw = owner.get();
  raw->queue.post([owner = std::move(owner), &ran]() mutable {
    owner.reset();  // destroys the queue from its own thread
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the detached thread winds down
}

// A network thread inside MainQueue::post as a test ends holds the main queue
// past the fixture: it then drops the loop last, and the loop still reads its
// clock (timers, the clock's wake-up subscription) until it goes.
TEST(MainQueueTestFixture, TheMainQueueMayOutliveItsFixture) {
  struct Fixture : test::MainQueueTest {
    void TestBody() override {}
    using MainQueueTest::SetUp;
    using MainQueueTest::TearDown;
    std::shared_ptr<EventLoop> loop() const { return loop_; }
  };
  auto fixture = std::make_unique<Fixture>();
  fixture->SetUp();
  std::shared_ptr<Executor> held = fixture->loop();  // what a post in flight holds
  fixture->TearDown();
  fixture.reset();
  held->post([] {});
  held->postAfter(kNsPerSec, [] {});
  held.reset();  // the loop goes here, after the fixture
}

}  // namespace
}  // namespace kst
