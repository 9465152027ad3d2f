// The casting library's callbacks to its host (the mirroring engine).
//
// Every method is optional: the defaults answer "not implemented" so callers
// can tell, as the library requires, whether the host answered.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kst {

class KestroviaDelegate {
 public:
  virtual ~KestroviaDelegate() = default;

  // None: not implemented. true: the host showed the alert itself.
  virtual std::optional<bool> showSDKAlertForType(int type) {
    (void)type;
    return std::nullopt;
  }
  // False: not implemented.
  virtual bool alertFromSDK(const std::string& title, const std::string& message, int type) {
    (void)title, (void)message, (void)type;
    return false;
  }
};

// The host's delegate given at the library start; none before.
std::shared_ptr<KestroviaDelegate> libraryDelegate();
void setLibraryDelegate(std::weak_ptr<KestroviaDelegate> delegate);

}  // namespace kst
