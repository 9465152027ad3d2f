/*
 * Checks how posted notifications are merged and delivered on the main queue, and how the network
 * activity counter turns into notifications. The fixture registers one observer for four names and
 * records every delivery in order. Posts made without the immediate flag wait until drain() runs
 * the queue, so each test posts, drains and then compares what was recorded. The counter belongs
 * to a shared object, so each test must bring it back to 0.
 */
#include "KSTNCommon/KSTNNotifications.h"

#include <gtest/gtest.h>

#include <thread>

#include "KSTNCommon/KSTNCore.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

class KSTNNotificationsTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    for (const char* name : {"A", "B", KSTNCore::kDidStartNetworkActivityNotification,
                             KSTNCore::kDidStopNetworkActivityNotification}) {
      // The fixture's address is the observer's identity: the same pointer later removes all its
      // registrations, or just one name.
      KSTNNotifications::RegisterObserver(this, name, [this](const Notification& n) {
        received.push_back(n.name);
        // The lookup yields a pointer that may be null, so a missing style is recorded as false.
        const bool* now = n.info<bool>(KSTNNotifications::kPostingStyleKey);
        styles.push_back(now && *now);
        EXPECT_TRUE(loop_->isCurrent());
      });
    }
  }
  void TearDown() override {
    // The callbacks capture this fixture, so they must be gone before it is destroyed.
    KSTNNotifications::UnregisterObserver(this);
    MainQueueTest::TearDown();
  }
  std::vector<std::string> received;
  std::vector<bool> styles;
};

TEST_F(KSTNNotificationsTest, ThreeAsapPostsOfOneNameInOneTurnAreDeliveredOnce) {
  std::thread other([] {
    KSTNNotifications::Post("A");
    KSTNNotifications::Post("A");
    KSTNNotifications::Post("A");
  });
  other.join();
  EXPECT_TRUE(received.empty());  // nothing before the main queue runs
  drain();
  EXPECT_EQ(received, std::vector<std::string>{"A"});
}

TEST_F(KSTNNotificationsTest, DifferentNamesAreEachDelivered) {
  KSTNNotifications::Post("A");
  KSTNNotifications::Post("B", std::any(42));
  KSTNNotifications::Post("A");
  drain();
  // The second A replaces the pending first one and takes its own place in the queue, behind B.
  // Had the first post been kept, the order would be A, B.
  EXPECT_EQ(received, (std::vector<std::string>{"B", "A"}));
}

TEST_F(KSTNNotificationsTest, PostNowReplacesAPendingAsapPost) {
  KSTNNotifications::Post("A");
  KSTNNotifications::Post("A", std::any(), true);
  drain();
  ASSERT_EQ(received, std::vector<std::string>{"A"});
  // The single delivery carries the immediate style, which proves that the pending post was the
  // one dropped.
  EXPECT_EQ(styles, std::vector<bool>{true});
}

TEST_F(KSTNNotificationsTest, PostsInLaterTurnsAreDeliveredAgain) {
  KSTNNotifications::Post("A");
  drain();
  KSTNNotifications::Post("A");
  drain();
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(KSTNNotificationsTest, UnregisterByNameKeepsTheOthers) {
  KSTNNotifications::UnregisterObserver(this, "A");
  KSTNNotifications::Post("A");
  KSTNNotifications::Post("B");
  drain();
  EXPECT_EQ(received, std::vector<std::string>{"B"});
}

TEST_F(KSTNNotificationsTest, ActivityCounterPostsOneStartAndOneStop) {
  auto& core = KSTNCore::kstnCore();
  ASSERT_EQ(core.networkActivityCount(), 0);
  EXPECT_EQ(core.didStartNetworkActivity(), 1);
  drain();
  EXPECT_EQ(core.didStartNetworkActivity(), 2);
  drain();
  EXPECT_EQ(core.didStopNetworkActivity(), 1);
  drain();
  EXPECT_EQ(core.didStopNetworkActivity(), 0);
  drain();
  // Only the steps from 0 to 1 and from 1 to 0 post. The steps to 2 and back stay silent.
  EXPECT_EQ(core.didStopNetworkActivity(), 0);  // at 0: stays, posts nothing
  drain();
  EXPECT_EQ(received, (std::vector<std::string>{KSTNCore::kDidStartNetworkActivityNotification,
                                                KSTNCore::kDidStopNetworkActivityNotification}));
}

// Eight threads make 1000 balanced pairs each. A single lost update would leave the count off 0.
TEST_F(KSTNNotificationsTest, ConcurrentStartsAndStopsBalance) {
  auto& core = KSTNCore::kstnCore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        KSTNNetworkIndicator::Show();
        KSTNNetworkIndicator::Hide();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(core.networkActivityCount(), 0);
  drain();
}

}  // namespace
}  // namespace kst
