// SSDP datagrams (announcements, search answers, searches of other control
// points) into the message parser, then the control point's readings of the
// headers: device keys from USN, leases from Cache-Control.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"

using namespace kst::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ParseSsdpMessage(text);
  if (!message) return 0;
  const std::string* st = message->header("ST");
  const std::string* nt = message->header("NT");
  const std::string* usn = message->header("USN");
  if (st && usn) (void)SearchResponseUUID(*st, *usn);
  if (nt && usn) (void)NotifyUUID(*nt, *usn);
  (void)LeaseFromCacheControl(message->header("Cache-Control"));
  // The USN read against itself exercises the identifier scan on any text.
  if (usn) (void)SearchResponseUUID("upnp:rootdevice", *usn);
  return 0;
}
