// A bulletin feed as any server may send it: decoded, filtered, sorted and its
// page chosen, in a zone whose midnights a transition skips.
#include <strings.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/feeds/BulletinFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kst::feeds::BulletinContext context;
  context.nowMs = 1'710'046'800'000;  // 2024-03-10 05:00 UTC
  context.timeZone = "America/Havana";
  context.languages = {"en-US", "nl"};
  context.osVersion = {12, 4, 0};
  context.bundleIdentifier = "com.kestrovia.Kestrovia";
  context.alreadyShownBulletins = {"seen"};
  const auto decision = kst::feeds::chooseBulletin(body, context);
  using Outcome = kst::feeds::BulletinDecision::Outcome;
  // Schemes compare without case ("HTTPS:" is https).
  if (decision.outcome == Outcome::show && strncasecmp(decision.url.c_str(), "https://", 8) != 0)
    __builtin_trap();
  return 0;
}
