// What every test process shares: its own XDG folders (set before main) and a
// main queue the test drives itself, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/MainQueue.h"

namespace kst::test {

// The private home of this test process (XDG_* point below it).
const std::filesystem::path& testHome();
// A fresh empty folder below the test home.
std::filesystem::path freshDirectory(const std::string& name);

// Installs a main queue run by the test thread on a manual clock.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop keeps its clock: a thread inside MainQueue::post as the test
    // ends holds the loop past the fixture and may drop it last.
    loop_ = std::shared_ptr<EventLoop>(new EventLoop("test-main", clock_),
                                       [clock = clockOwner_](EventLoop* loop) { delete loop; });
    loop_->bindToCurrentThread();
    MainQueue::install(loop_);
  }
  void TearDown() override {
    loop_->runUntilIdle();
    MainQueue::reset();
  }
  // Runs what is ready now.
  size_t drain() { return loop_->runUntilIdle(); }
  // Moves virtual time on, running what falls due on the way in order.
  void advance(int64_t ns, int64_t stepNs = kNsPerMs) {
    for (int64_t done = 0; done < ns; done += stepNs) {
      clock_.advance(std::min(stepNs, ns - done));
      loop_->runUntilIdle();
    }
  }
  // Runs the main queue until pred holds or `realMs` of real time passed
  // (for work that arrives from other threads).
  bool runUntil(const std::function<bool()>& pred, int realMs = 5000);

  std::shared_ptr<ManualClock> clockOwner_ = std::make_shared<ManualClock>();
  ManualClock& clock_ = *clockOwner_;
  std::shared_ptr<EventLoop> loop_;
};

}  // namespace kst::test
