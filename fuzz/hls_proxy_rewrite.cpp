// The remote-playlist proxy over outside input: a downloaded playlist's
// rewrite, and the wrapper route's reading of a request URI.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KSTNDLNA/Server/HLSm3u8Proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)kst::HLSm3u8Proxy::rewritePlaylist(text, "http://origin.test/m/master.m3u8",
                                           "http://127.0.0.1:8080");
  (void)kst::HLSm3u8Proxy::decodeTORemoteURL(text);
  return 0;
}
