#include "drivers/roku/RokuDriver.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Server/LiveStream.h"

namespace kst {

namespace {
bool switchedOn() {
  auto flags = KestroviaPrivate::sharedInstance().features();
  return flags && flags->ROKU_SUPPORT();
}
}  // namespace

std::optional<std::string> RokuDriver::play(const KSTNFamilyPlay& play) {
  if (!play.features || !play.features->ROKU_SUPPORT()) return "Roku playback is switched off.";
  auto deliver = [finder = finder(), device = play.device](const std::string& url,
                                                           const std::string& contentType) {
    finder->playMedia(url, contentType, device);
  };
  // The channel reads a live stream as transport stream.
  if (LiveStream::isLiveStream(play.url) && play.liveContext) {
    play.liveContext(std::string(LiveStream::kTSRoute), "Roku hls context uri: ", deliver);
    return std::nullopt;
  }
  const std::string text = "Roku uri: " + redactedURL(play.url);
  if (play.log)
    play.log(text);
  else
    KSTNLog(this, text);
  // The channel's player follows no redirect: it gets where they lead.
  if ((play.options && play.options->disableRedirectFollower()) || !play.followRedirects)
    deliver(play.url, play.options ? play.options->forcedContentType().value_or("") : "");
  else
    play.followRedirects(deliver);
  return std::nullopt;
}

KSTNFamilyDriver::Stop RokuDriver::stop(const DevicePtr& device) {
  if (!switchedOn()) return Stop::kSwitchedOff;
  finder()->stopMediaOnDevice(device);
  return Stop::kStopped;
}

}  // namespace kst
