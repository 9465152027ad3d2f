/*
 * Creates and starts an uploader whose pull posts the bytes read from the engine as they are and
 * asks for more only after something was posted.
 */
#include "drivers/relay/OONTSStreamer.h"

namespace kst {

std::shared_ptr<OONTSStreamer> OONTSStreamer::initWithDelegate(
    std::weak_ptr<OONDeviceDelegate> delegate, std::string peer, Config config) {
  std::shared_ptr<OONTSStreamer> s(
      new OONTSStreamer(std::move(delegate), std::move(peer), std::move(config)));
  s->start();
  return s;
}

bool OONTSStreamer::pull(const std::shared_ptr<KestroviaDelegate>& engine) {
  // The block sets this local by reference, so it must run before readDataOfLength returns.
  bool posted = false;
  const bool answered = engine->readDataOfLength(
      kMaxPullBytes, [this, &posted](const SharedBytes& data, bool /*convertTo192*/) {
        postDataToWS(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        posted = true;
      });
  if (answered && posted) pullAgain();
  return answered && posted;
}

}  // namespace kst
