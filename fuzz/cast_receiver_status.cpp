// A receiver's text on the receiver namespace into the receiver controller,
// then what a sender reads back (status, the application, its transport).
#include <cstddef>
#include <cstdint>
#include <string>

#include "KSTNDLNA/Tessacast/OCDefaultMediaReceiverController.h"

using namespace kst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto controller = OCDefaultMediaReceiverController::create();
  controller->setChromecastAppID("ABCD1234");
  const std::string text(reinterpret_cast<const char*>(data), size);
  controller->didReceiveTextMessage(text);
  controller->didReceiveTextMessage(text);
  const auto status = controller->status();
  if (status.applications.size() > OCMediaReceiverStatus::kMaxApplications) __builtin_trap();
  for (const auto& app : status.applications)
    if (app.appId.size() > OCMediaReceiverStatus::kMaxTextBytes) __builtin_trap();
  (void)controller->mediaReceiverApplication();
  (void)controller->transportId();
  return 0;
}
