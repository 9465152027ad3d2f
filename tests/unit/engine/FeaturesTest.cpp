/*
 * Checks the answers that the feature set gives about supported TV families, and the form of the
 * store identifiers it hands out. The identifiers are compared with patterns instead of fixed
 * values, so they can change as long as they keep their form.
 */
#include "engine/Features.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "engine/AudioManager.h"
#include "engine/MPEG2TSDataProvider.h"

namespace kst {
namespace {

TEST(FeaturesTest, AnswersTheBuildsFamiliesAndLeavesTwoQuestionsUnanswered) {
  std::unique_ptr<FeatureProtocol> f = std::make_unique<Features>();
  EXPECT_FALSE(f->ROKU_SUPPORT());
  EXPECT_FALSE(f->CHROMECAST_SUPPORT());
  EXPECT_FALSE(f->LGNATIVE_SUPPORT());
  EXPECT_TRUE(f->SAMSUNGNATIVE_SUPPORT());
  EXPECT_FALSE(f->FIRETV_SUPPORT());
  EXPECT_TRUE(f->OON_SUPPORT());
  // Unanswered differs from false here: the optional must be empty.
  EXPECT_FALSE(f->FIRETV_FLING_SUPPORT().has_value());
  EXPECT_FALSE(f->isTOVELIN().has_value());
  EXPECT_EQ(f->FireTVID(), "");
}

// Forms of the stores' identifiers, checked character by character.
bool allOf(const std::string& s, const std::function<bool(char)>& ok) {
  for (char c : s)
    if (!ok(c)) return false;
  // An empty string fails even though no character was refused, so an identifier left blank does
  // not pass.
  return !s.empty();
}
bool digits(const std::string& s) {
  // The cast matters because isdigit is undefined for a negative char.
  return allOf(s, [](char c) { return std::isdigit(uint8_t(c)); });
}
bool upperHex(const std::string& s) {
  return allOf(s, [](char c) { return std::isdigit(uint8_t(c)) || (c >= 'A' && c <= 'F'); });
}
bool reverseDomain(const std::string& s) {
  // The search for a dot comes first, so front and back are not called on an empty string.
  return s.find('.') != std::string::npos && s.front() != '.' && s.back() != '.' &&
         allOf(s, [](char c) {
           return std::islower(uint8_t(c)) || std::isdigit(uint8_t(c)) || c == '.';
         });
}

TEST(FeaturesTest, IdentifiersHaveTheirStoresForms) {
  Features f;
  struct Row {
    const char* name;
    std::string value;
    bool ok;
  };
  const std::string tizen = f.SamsungNativeID();
  // Without a dot this is npos, and the comparison with 10 fails before substr(11) could throw on
  // a short string.
  const auto dot = tizen.find('.');
  const Row rows[] = {
      {"rokuAppID", f.rokuAppID(), digits(f.rokuAppID()) && f.rokuAppID().size() <= 8},
      {"CCAppID", f.CCAppID(), upperHex(f.CCAppID()) && f.CCAppID().size() == 8},
      {"LGNativeID", f.LGNativeID(), reverseDomain(f.LGNativeID())},
      {"SamsungNativeID", tizen,
       dot == 10 &&
           allOf(tizen.substr(0, 10), [](char c) { return std::isalnum(uint8_t(c)) != 0; }) &&
           allOf(tizen.substr(11), [](char c) { return std::isalnum(uint8_t(c)) != 0; })},
      {"SamsungNativeIDWAS", f.SamsungNativeIDWAS(),
       digits(f.SamsungNativeIDWAS()) && f.SamsungNativeIDWAS().size() == 13},
      {"FireTVDialID", f.FireTVDialID(), reverseDomain(f.FireTVDialID())},
      {"FireTVFlingPackageName", f.FireTVFlingPackageName(),
       reverseDomain(f.FireTVFlingPackageName())},
      {"FireTVFlingASIN", f.FireTVFlingASIN(),
       f.FireTVFlingASIN().size() == 10 &&
           allOf(f.FireTVFlingASIN(),
                 [](char c) { return std::isupper(uint8_t(c)) || std::isdigit(uint8_t(c)); })},
  };
  // Prints the name and value, since the condition alone would not tell which row failed.
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name << " = " << r.value;
}

}  // namespace
}  // namespace kst
