// The LG WebSocket client's frame reader after a valid handshake: frames from
// the TV, cut into reads at the points the input picks.
#include <cstddef>
#include <cstdint>

#include "drivers/lg/LGSRFrameReader.h"

namespace {

// Stands in for the client: a close request moves the state on at once, or
// (as the client's queued close does) only at the next read.
class FuzzHost : public kst::LGSRFrameReaderHost {
 public:
  explicit FuzzHost(bool closeAtOnce) : closeAtOnce_(closeAtOnce) {}
  int readyState() const override { return state_; }
  void readerDidReceiveMessage(kst::LGSRMessage) override {}
  void readerDidReceivePing(std::string) override {}
  void readerDidReceiveClose() override { closing(); }
  void readerProtocolError(std::string) override { closing(); }
  void readerCloseWithCode(int, std::string) override { closing(); }
  void readerBytesAfterClosing() override { state_ = kst::LGSR_CLOSED; }
  void nextRead() {
    if (pending_) state_ = kst::LGSR_CLOSING;
  }

 private:
  void closing() {
    if (closeAtOnce_) state_ = kst::LGSR_CLOSING;
    pending_ = true;
  }
  bool closeAtOnce_;
  bool pending_ = false;
  int state_ = kst::LGSR_OPEN;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the read size (0: everything at once); byte 1: how closes take effect.
  const size_t step = data[0] == 0 ? size : data[0];
  FuzzHost host(data[1] & 1);
  kst::LGSRFrameReader reader(host);
  reader.readFrameNew();
  for (size_t at = 2; at < size; at += step) {
    host.nextRead();
    reader.append(data + at, std::min(step, size - at));
  }
  return 0;
}
