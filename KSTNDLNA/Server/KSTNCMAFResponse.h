// "/spiegel": CMAF fragments pulled from the engine, each wrapped in a frame
// and scrambled for the receiver apps.
//
// Frame (little-endian): "KSTR", u32 fragment length, s64 startCTS,
// s64 duration, s64 sequenceNumber, s64 flags, then the fragment. Over HTTP
// every byte of the frame is XORed with kCMAFScrambleByte; the relay sends
// frames unscrambled.
//
// Read on the connection's thread; the engine's completion may run on the
// muxer's thread, so the pending frame is guarded.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

class KSTNHTTPConnection;

// Shared with the receiver apps that read "/spiegel".
inline constexpr uint8_t kCMAFScrambleByte = 0x5B;
inline constexpr size_t kCMAFFrameHeadLength = 40;

// The unscrambled frame of one fragment.
std::string makeCMAFFrame(const CMAFFragment& fragment);
// Each byte XORed with kCMAFScrambleByte (scrambles and unscrambles).
std::string DataToXOR(std::string_view data);

class KSTNCMAFResponse : public KSTNHTTPResponse,
                         public std::enable_shared_from_this<KSTNCMAFResponse> {
 public:
  // Made with std::make_shared. Continuous: frames back to back for as long as the TV reads;
  // otherwise one frame.
  KSTNCMAFResponse(std::weak_ptr<KSTNHTTPConnection> connection, bool chunked);

  uint64_t contentLength() override { return kUnknownLength; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t offset) override { (void)offset; }
  std::optional<SharedBytes> readDataOfLength(size_t length) override;
  bool isDone() override { return doneFlag_.load(); }
  void connectionDidClose() override;

  bool chunked() const { return chunked_; }

 private:
  void didReceiveFragment(CMAFFragment fragment);

  std::mutex mutex_;
  std::weak_ptr<KSTNHTTPConnection> connection_;
  SharedBytes availableData_;
  bool havePending_ = false;
  bool pullOutstanding_ = false;
  const bool chunked_;
  std::atomic<bool> doneFlag_{false};
};

}  // namespace kst
