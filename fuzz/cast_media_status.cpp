// A receiver's text on the media namespace into the media channel, then the
// commands that read what it left (session id, position, media information).
#include <cstddef>
#include <cstdint>
#include <string>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"

using namespace kst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto channel = std::make_shared<OCMediaControlChannel>();
  channel->addPendingRequest("LOAD", 1);
  channel->didReceiveTextMessage(std::string(reinterpret_cast<const char*>(data), size));
  if (auto status = channel->mediaStatus()) {
    (void)status->playerState();
    if (auto info = status->mediaInformation())
      (void)cast::WriteJson(OCMediaControlChannel::dictionaryFromMediaInformation(*info));
  }
  (void)channel->approximateStreamPosition();
  (void)channel->pause();
  (void)channel->seekToTimeInterval(1.5);
  (void)channel->requestStatus();
  return 0;
}
