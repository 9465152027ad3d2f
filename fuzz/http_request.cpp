// The streaming server's request parsing: the request head and body, the
// Range header against a few body lengths, and the redacted log form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNDLNA/Server/HTTPRange.h"
#include "KSTNDLNA/Server/HTTPRequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the bytes arrive: whole, or in pieces of that size.
  const size_t step = data[0] == 0 ? size : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  kst::HTTPRequestParser parser;
  std::string pending;
  for (size_t at = 0; at < input.size(); at += step) {
    pending.append(input.substr(at, step));
    pending.erase(0, parser.put(pending));
    while (parser.state() == kst::HTTPRequestParser::State::Done) {
      const kst::HTTPRequest request = parser.take();
      if (auto range = request.header("Range"))
        for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX})
          (void)kst::parseRangeHeader(*range, length);
      (void)kst::redactedRequestHead(request.head);
      (void)request.path();
      pending.erase(0, parser.put(pending));
    }
    if (parser.state() == kst::HTTPRequestParser::State::Error) break;
  }
  if (parser.state() == kst::HTTPRequestParser::State::NeedMore) parser.putEOF();
  return 0;
}
