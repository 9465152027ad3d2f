/*
 * Checks that observers are called on set with the new value first and the old second, and only
 * while their Subscription lives.
 */
#include "platform/Observable.h"

#include <gtest/gtest.h>

#include <vector>

namespace kst {
namespace {

TEST(ObservableTest, ObserversSeeEverySetWithNewAndOldValues) {
  Observable<int> state(3);
  std::vector<std::pair<int, int>> seen;
  Subscription s =
      state.observe([&](const int& now, const int& old) { seen.emplace_back(now, old); });
  state.set(1);
  state.set(1);  // a repeated report is still a change that observers see
  EXPECT_EQ(state.get(), 1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 3}, {1, 1}}));
}

TEST(ObservableTest, InitialCallAndUnsubscribe) {
  Observable<std::string> name("a");
  std::vector<std::string> seen;
  {
    // The trailing true asks for a call at once with the current value, which gives "a"; the inner
    // scope ends the subscription before "c" is set.
    Subscription s = name.observe(
        [&](const std::string& now, const std::string&) { seen.push_back(now); }, true);
    name.set("b");
  }
  name.set("c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(ObservableTest, SubscriptionOutlivingThePropertyIsHarmless) {
  Subscription s;
  {
    Observable<int> v;
    s = v.observe([](const int&, const int&) {});
  }
  s.reset();
}

}  // namespace
}  // namespace kst
