// Bytes from a Cast receiver: the frame reader, each frame's CastMessage, and
// the delivery to the channels a connection registers (heartbeat, receiver,
// media), as the connection's read path runs them.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"

using namespace kst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context context;
  auto manager =
      OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", 8009), "fuzz", context);
  manager->prepareBaseChannels();
  manager->addChannel(std::make_shared<OCCastChannel>(cast::kReceiverNamespace));
  auto media = std::make_shared<OCMediaControlChannel>();
  manager->addChannel(media);

  cast::CastFrameReader reader;
  // Two pieces, so that a frame split across reads is exercised too.
  const size_t half = size / 2;
  auto deliver = [&](std::string_view frame) { manager->deliverFrame(frame); };
  reader.feed(data, half, deliver);
  reader.feed(data + half, size - half, deliver);
  // The answers queued meanwhile (PONGs) meet an unconnected connection.
  context.run();
  return 0;
}
