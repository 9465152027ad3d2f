// The playback task over a URL a redirect or a host handed it: the query
// rewriting that SetURI sends, the redaction of logged URIs, and the typing
// by its path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNDLNA/Control/KSTNPlaybackTask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string rewritten = kst::KSTNPlaybackTask::rewriteURI(text);
  // The part before the query never changes.
  if (rewritten.substr(0, rewritten.find('?')) != text.substr(0, text.find('?'))) __builtin_trap();
  (void)kst::redactedURL(text);
  (void)kst::redactedURLsInText(text);
  (void)kst::KSTNPlaybackTask::guessContentTypeFromUrl(text);
  return 0;
}
