// The feature flags the host hands to the casting library at its start: which
// TV families this build drives and the identifiers of the companion receiver
// apps. The library and its drivers ask before every feature-gated action.
//
// Questions a host may leave unanswered return std::nullopt by default; the
// library then treats the feature as off.
#pragma once

#include <optional>
#include <string>

namespace kst {

class FeatureProtocol {
 public:
  virtual ~FeatureProtocol() = default;

  virtual bool ROKU_SUPPORT() const = 0;
  virtual std::string rokuAppID() const = 0;
  virtual bool CHROMECAST_SUPPORT() const = 0;
  virtual std::string CCAppID() const = 0;
  virtual bool LGNATIVE_SUPPORT() const = 0;
  virtual std::string LGNativeID() const = 0;
  virtual bool SAMSUNGNATIVE_SUPPORT() const = 0;
  virtual std::string SamsungNativeID() const = 0;
  virtual std::string SamsungNativeIDWAS() const = 0;
  virtual bool FIRETV_SUPPORT() const = 0;
  virtual std::optional<bool> FIRETV_FLING_SUPPORT() const { return std::nullopt; }
  virtual std::string FireTVID() const = 0;
  virtual std::string FireTVDialID() const = 0;
  virtual std::string FireTVFlingPackageName() const = 0;
  virtual std::string FireTVFlingASIN() const = 0;
  virtual bool OON_SUPPORT() const = 0;
  virtual std::optional<bool> isTOVELIN() const { return std::nullopt; }
};

}  // namespace kst
