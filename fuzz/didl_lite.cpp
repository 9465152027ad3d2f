// DIDL-Lite metadata from renderers and media servers: the item read from it,
// and the DIDL-Lite we build again from that item.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNModel/MediaItems/KSTNMediaItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view metadata(reinterpret_cast<const char*>(data), size);
  auto item = kst::KSTNMediaItem::initWithMetadata(metadata);
  (void)item->filename();
  (void)item->guessedContentType();
  (void)item->getDidlForURI(item->uri().value_or(""), nullptr);
  return 0;
}
