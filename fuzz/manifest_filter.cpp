// The manifest filter over a downloaded playlist's text, directly and through
// a parsed playlist's re-emitted text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"
#include "KSTNDLNA/Server/KSVTNHLSManifestFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)kst::KSVTNHLSManifestFilter(text).stringValue();
  (void)kst::KSTNHLSPlaylist("http://origin.test/m/master.m3u8", text).filteredString();
  return 0;
}
