// The transport-stream uploader: pulls transport-stream bytes and sends them
// unframed; everything else is the CMAF uploader's.
#pragma once

#include "drivers/relay/OONCMAFStreamer.h"

namespace kst {

class OONTSStreamer : public OONCMAFStreamer {
 public:
  static std::shared_ptr<OONTSStreamer> initWithDelegate(std::weak_ptr<OONDeviceDelegate> delegate,
                                                         std::string peer, Config config = {});
  bool isTransportStream() const override { return true; }

 protected:
  using OONCMAFStreamer::OONCMAFStreamer;
  bool pull(const std::shared_ptr<KestroviaDelegate>& engine) override;
};

}  // namespace kst
