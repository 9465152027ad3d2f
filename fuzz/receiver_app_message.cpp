// A receiver app's message: the bounded envelope parse, the status code and
// the routing decision for each kind of current device. No sockets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/receiverapp/ReceiverAppMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kst::receiverapp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = parseEnvelope(text);
  const auto inner = envelope.inner();
  if (inner.is_object())
    if (auto it = inner.find("status"); it != inner.end() && it->is_string())
      if (auto code = statusCode(it->get<std::string>())) (void)statusName(*code);
  const CurrentDevice devices[] = {
      {"10.0.0.2", "10.0.0.2", std::nullopt, kst::ReceiverAppFamily::kSamsung},
      {"lg-uuid", "10.0.0.9", std::nullopt, kst::ReceiverAppFamily::kLG},
      {"lg-uuid", "10.0.0.9", "10.0.0.2", kst::ReceiverAppFamily::kLG},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& device : devices) {
    (void)routeToCurrent(envelope, device, "10.0.0.2");
    if (envelope.uuid) (void)claimHolds(*envelope.uuid, "10.0.0.2");
  }
  (void)serialise(inner, nullptr);
  return 0;
}
