/*
 * Supplies the link addresses fixed at build time, or an override set for testing; callers get
 * copies, so a later override leaves theirs unchanged.
 */
#include "KSTNCommon/WebLinks.h"

#include <mutex>

namespace kst {
namespace {

std::mutex gMutex;
std::optional<WebLinks> gOverride;

}  // namespace

WebLinks WebLinks::build() {
  // Filled by position: the order must follow the fields, all strings, so a swap would still
  // compile.
  return WebLinks{
      KST_FAQ_URL,      KST_TUTORIAL_URL,  KST_TV_PAGES_URL,          KST_STORE_URL,
      KST_FACEBOOK_URL, KST_SUPPORT_EMAIL, KST_AUDIO_DRIVER_PAGE_URL, KST_ROKU_CHANNEL_PAGE_URL};
}

WebLinks WebLinks::current() {
  std::lock_guard lock(gMutex);
  return gOverride ? *gOverride : build();
}

void WebLinks::setForTesting(std::optional<WebLinks> links) {
  std::lock_guard lock(gMutex);
  gOverride = std::move(links);
}

}  // namespace kst
