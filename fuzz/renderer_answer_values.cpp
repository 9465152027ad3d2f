// The texts a renderer reports, read as renderer control reads them: the
// transport state, status and action list of the state record, and the
// bridge's speed, RelCount and TrackURI readers. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KSTNDLNA/Control/KSTNMediaController.h"
#include "KSTNDLNA/Control/KSTNRendererDeviceState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  using kst::KSTNMediaController;
  using kst::KSTNRendererDeviceState;
  switch (data[0] % 4) {
    case 0: {
      KSTNRendererDeviceState state;
      state.beginUpdates();
      state.didReceiveTransportInfo(text, text, KSTNMediaController::speedValue(text));
      state.didReceiveTransportActions(text);
      state.didReceivePositionInfo(1, KSTNMediaController::decodeTrackURI(text), text, 0, 0);
      state.endUpdates();
      (void)state.transportStateString();
      break;
    }
    case 1:
      (void)KSTNMediaController::readsAsInteger(text);
      break;
    case 2:
      (void)KSTNMediaController::speedValue(text);
      break;
    default: {
      const std::string decoded = KSTNMediaController::decodeTrackURI(text);
      if (decoded.size() > text.size()) __builtin_trap();  // decoding only shrinks
    }
  }
  return 0;
}
