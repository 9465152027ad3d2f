// The transport-stream packet fixer over downloaded segment bytes: cut into
// packets (with resynchronisation), fixed in place, read back in pieces.
#include <cstddef>
#include <cstdint>
#include <span>

#include "KSTNDLNA/Server/KSTNHLSTransportStreamHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the writes: whole, or pieces of that size.
  const size_t step = data[0] == 0 ? size : data[0];
  const std::span<const uint8_t> input(data + 1, size - 1);

  kst::KSTNHLSTransportStreamHandler handler;
  for (size_t at = 0; at < input.size(); at += step) {
    handler.writeData(input.subspan(at, std::min(step, input.size() - at)));
    (void)handler.readDataWithLength(192);
  }
  handler.resetConnection();
  (void)handler.readDataWithLength(handler.dataAvailable());

  // The decoder alone, over each 192-byte window as a zero-prefixed unit.
  kst::TSStreamDecoder decoder;
  std::vector<uint8_t> copy(input.begin(), input.end());
  for (size_t at = 0; at + 192 <= copy.size(); at += 192)
    (void)decoder.DecodePacket(&copy[at], 192);
  return 0;
}
