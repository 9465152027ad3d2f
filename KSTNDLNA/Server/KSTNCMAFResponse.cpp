/*
 * Delivers media fragments to a connection, each packed as a frame with a binary head and then
 * XORed. A read either hands out bytes of the pending frame or asks the delegate for the next
 * fragment and returns none. The fragment's arrival stores the frame and wakes the connection,
 * which has to read again to get it.
 */
#include "KSTNDLNA/Server/KSTNCMAFResponse.h"

#include <cstring>

#include "KSTNDLNA/Server/KSTNHTTPConnection.h"

namespace kst {
namespace {

// Lowest byte first whatever the host's order: a 32-bit 0x0102 is written as 02 01 00 00. The
// unsigned copy keeps shifts of negative values well defined.
template <class T>
void appendLE(std::string& out, T value) {
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

}  // namespace

std::string makeCMAFFrame(const CMAFFragment& fragment) {
  std::string frame;
  frame.reserve(kCMAFFrameHeadLength + fragment.data.size());
  frame.append("KSTR");
  appendLE(frame, static_cast<uint32_t>(fragment.data.size()));
  appendLE(frame, fragment.startCTS);
  appendLE(frame, fragment.duration);
  appendLE(frame, fragment.sequenceNumber);
  appendLE(frame, fragment.flags);
  frame.append(fragment.data);
  return frame;
}

// XOR undoes itself, so a second pass restores the input. Here it covers the frame's head as well
// as its data.
std::string DataToXOR(std::string_view data) {
  std::string out(data);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ kCMAFScrambleByte);
  return out;
}

KSTNCMAFResponse::KSTNCMAFResponse(std::weak_ptr<KSTNHTTPConnection> connection, bool chunked)
    : connection_(std::move(connection)), chunked_(chunked) {}

void KSTNCMAFResponse::connectionDidClose() {
  std::lock_guard lock(mutex_);
  connection_.reset();
}

std::optional<SharedBytes> KSTNCMAFResponse::readDataOfLength(size_t length) {
  {
    std::lock_guard lock(mutex_);
    if (havePending_) {
      // A 10-byte frame read 4 at a time gives 4, 4 and 2 bytes; the last read clears the pending
      // state.
      if (availableData_.size() > length) {
        SharedBytes head = availableData_.slice(0, length);
        availableData_ = availableData_.slice(length);
        doneFlag_ = false;
        return head;
      }
      SharedBytes all = std::move(availableData_);
      availableData_ = {};
      havePending_ = false;
      // Without chunking the response is one frame long, so it is done once that frame is handed
      // out whole. A chunked one goes on to the next pull.
      doneFlag_ = !chunked_;
      return all;
    }
    doneFlag_ = false;
    // One pull at a time: a completion the muxer still holds will deliver.
    if (pullOutstanding_) return std::nullopt;
    // Set before the call, and the lock released, because the completion may run inside it and
    // takes the same mutex.
    pullOutstanding_ = true;
  }
  auto delegate = libraryDelegate();
  // A completion the muxer keeps past this response's life finds it gone.
  std::weak_ptr<KSTNCMAFResponse> weakSelf = weak_from_this();
  const bool pulled =
      delegate && delegate->readCMAFFragmentsOfMaxLength(length, [weakSelf](CMAFFragment fragment) {
        if (auto self = weakSelf.lock()) self->didReceiveFragment(std::move(fragment));
      });
  if (!pulled) {
    std::lock_guard lock(mutex_);
    // No completion will follow, so the flag is cleared; otherwise every later read would wait for
    // one.
    pullOutstanding_ = false;
  }
  return std::nullopt;
}

void KSTNCMAFResponse::didReceiveFragment(CMAFFragment fragment) {
  std::shared_ptr<KSTNHTTPConnection> connection;
  {
    std::lock_guard lock(mutex_);
    // Overwrites availableData_ without a check: a pull starts only when no frame is pending, and
    // only one runs at a time.
    availableData_ = sharedBytesOf(DataToXOR(makeCMAFFrame(fragment)));
    havePending_ = true;
    pullOutstanding_ = false;
    connection = connection_.lock();
  }
  if (connection) connection->responseHasAvailableData(this);
}

}  // namespace kst
