// The TVs whose start sequence is under way, as the servers read them.
#include "KSTNModel/KSTNStartingTVs.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

std::shared_ptr<KSTNRendererDevice> tvAt(const std::string& host) {
  auto device = std::make_shared<KSTNRendererDevice>();
  device->setHost(host);
  return device;
}

TEST(KSTNStartingTVs, AFewMarksTheOldestGoingFirstAndNoneOutlivesItsTV) {
  auto first = tvAt("10.0.0.1"), second = tvAt("10.0.0.2");
  KSTNStartingTVs::noteStep(first);
  KSTNStartingTVs::noteStep(second);
  KSTNStartingTVs::noteStep(first);  // a later step renews, never doubles
  EXPECT_EQ(KSTNStartingTVs::hosts(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));

  std::vector<std::shared_ptr<KSTNRendererDevice>> more;
  for (size_t i = 0; i < KSTNStartingTVs::kMaxDevices; ++i) {
    more.push_back(tvAt("10.0.1." + std::to_string(i)));
    KSTNStartingTVs::noteStep(more.back());
  }
  EXPECT_EQ(KSTNStartingTVs::devices().size(), KSTNStartingTVs::kMaxDevices);
  EXPECT_EQ(KSTNStartingTVs::devices().front(), more.front());

  KSTNStartingTVs::clear(*more.front());
  more.erase(more.begin() + 1);  // a TV gone from the list takes its mark along
  EXPECT_EQ(KSTNStartingTVs::devices().size(), KSTNStartingTVs::kMaxDevices - 2);
  for (const auto& d : more) KSTNStartingTVs::clear(*d);
  EXPECT_TRUE(KSTNStartingTVs::hosts().empty());
}

}  // namespace
}  // namespace kst
