// A feature object for headless hosts and tests: each TV family on or off as
// given, and no companion-app identifiers.
#pragma once

#include <string>

#include "KSTNCommon/FeatureProtocol.h"

namespace kst {

// Declared outside FeatureFlags because a nested struct's default member initialisers could not
// yet be used for the constructor's `= {}` default argument inside the enclosing class.
struct FeatureFamilies {
  bool roku = false, chromecast = false, lgNative = false, samsungNative = false, fireTV = false,
       relay = false;
};

// The families are copied in at construction and no method alters them. FIRETV_FLING_SUPPORT and
// isTOVELIN are not overridden, so both keep the base's std::nullopt, even with fireTV on.
class FeatureFlags final : public FeatureProtocol {
 public:
  using Families = FeatureFamilies;
  // Every family off by default.
  explicit FeatureFlags(Families families = {}) : families_(families) {}

  bool ROKU_SUPPORT() const override { return families_.roku; }
  // Identifiers are empty whether or not their family is on, so an enabled family does not imply a
  // usable app ID.
  std::string rokuAppID() const override { return {}; }
  bool CHROMECAST_SUPPORT() const override { return families_.chromecast; }
  std::string CCAppID() const override { return {}; }
  bool LGNATIVE_SUPPORT() const override { return families_.lgNative; }
  std::string LGNativeID() const override { return {}; }
  bool SAMSUNGNATIVE_SUPPORT() const override { return families_.samsungNative; }
  std::string SamsungNativeID() const override { return {}; }
  std::string SamsungNativeIDWAS() const override { return {}; }
  bool FIRETV_SUPPORT() const override { return families_.fireTV; }
  std::string FireTVID() const override { return {}; }
  std::string FireTVDialID() const override { return {}; }
  std::string FireTVFlingPackageName() const override { return {}; }
  std::string FireTVFlingASIN() const override { return {}; }
  // The relay switch is the one answer here that is not named after its field.
  bool OON_SUPPORT() const override { return families_.relay; }

 private:
  Families families_;
};

}  // namespace kst
