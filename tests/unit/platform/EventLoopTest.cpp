#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <future>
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
