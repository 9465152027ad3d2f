// The LG WebSocket client's upgrade answer: the scan for the end of its header
// block, the 16 KiB bound, and the checks of status, accept key and sub-protocol.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/lg/LGSRFrameReader.h"
#include "drivers/lg/LGSRWebSocket.h"

namespace {

class HandshakeHost : public kst::LGSRFrameReaderHost {
 public:
  int readyState() const override { return kst::LGSR_CONNECTING; }
  void readerDidReceiveMessage(kst::LGSRMessage) override {}
  void readerDidReceivePing(std::string) override {}
  void readerDidReceiveClose() override {}
  void readerProtocolError(std::string) override {}
  void readerCloseWithCode(int, std::string) override {}
  void readerBytesAfterClosing() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the read size (0: everything at once); byte 1: whether "ssap" was requested.
  const size_t step = data[0] == 0 ? size : data[0];
  std::optional<std::vector<std::string>> requested;
  if (data[1] & 1) requested = std::vector<std::string>{"ssap"};

  HandshakeHost host;
  kst::LGSRFrameReader reader(host);
  bool done = false;
  reader.readUntilHeaderCompleteWithCallback([&](std::string head) {
    done = true;
    (void)kst::LGSRWebSocket::checkUpgradeAnswer(head, "dGhlIHNhbXBsZSBub25jZQ==", requested,
                                                 nullptr);
  });
  for (size_t at = 2; at < size && !done; at += step) {
    reader.append(data + at, std::min(step, size - at));
    if (!done && reader.unconsumedByteCount() > kst::LGSRWebSocket::kMaxResponseHeaderBytes) break;
  }
  return 0;
}
