// The web pages the menus, alerts and pages lead to, and the support address.
// Each is a build option (KST_*_URL, KST_SUPPORT_EMAIL) and empty unless the
// maker names its own: a link or entry whose address is empty is not shown, so
// no default sends a user to a host nobody here controls. Any thread.
#pragma once

#include <optional>
#include <string>

namespace kst {

struct WebLinks {
  std::string faq;              // KST_FAQ_URL: the FAQ the error alerts name
  std::string tutorial;         // KST_TUTORIAL_URL: the alerts' "Watch Tutorial"
  std::string tvPages;          // KST_TV_PAGES_URL: an other brand's page is "<tvPages>/<brand>"
  std::string store;            // KST_STORE_URL: the program's download page
  std::string facebook;         // KST_FACEBOOK_URL: the support chat page
  std::string supportAddress;   // KST_SUPPORT_EMAIL: the support e-mail address
  std::string audioDriverPage;  // KST_AUDIO_DRIVER_PAGE_URL: how to set up the sound driver
  std::string rokuChannelPage;  // KST_ROKU_CHANNEL_PAGE_URL: the receiver channel's store page

  // The build's values.
  static WebLinks build();
  // The values set for testing, else the build's.
  static WebLinks current();
  static void setForTesting(std::optional<WebLinks> links);
};

}  // namespace kst
