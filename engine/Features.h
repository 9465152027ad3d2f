// Features: this build's answers to the casting library's feature questions.
// Samsung TVs through the companion receiver app, TVs out of network through
// the relay, and plain DLNA/UPnP renderers; Roku, Cast, the LG app and Fire TV
// stay off. Constant answers; safe from any thread.
#pragma once

#include "KSTNCommon/FeatureProtocol.h"

namespace kst {

class Features final : public FeatureProtocol {
 public:
  bool ROKU_SUPPORT() const override { return false; }
  std::string rokuAppID() const override;
  bool CHROMECAST_SUPPORT() const override { return false; }
  std::string CCAppID() const override;
  bool LGNATIVE_SUPPORT() const override { return false; }
  std::string LGNativeID() const override;
  bool SAMSUNGNATIVE_SUPPORT() const override { return true; }
  std::string SamsungNativeID() const override;
  std::string SamsungNativeIDWAS() const override;
  bool FIRETV_SUPPORT() const override { return false; }
  // FIRETV_FLING_SUPPORT and isTOVELIN stay unanswered: nothing asks the first,
  // and an unanswered isTOVELIN counts as off.
  std::string FireTVID() const override { return {}; }
  std::string FireTVDialID() const override;
  std::string FireTVFlingPackageName() const override;
  std::string FireTVFlingASIN() const override;
  bool OON_SUPPORT() const override { return true; }
};

}  // namespace kst
