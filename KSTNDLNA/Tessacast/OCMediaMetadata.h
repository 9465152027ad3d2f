// The media metadata type of the Cast media family. It stores nothing: no
// component creates one; media metadata travels as the received JSON object.
#pragma once

#include <cstdint>

namespace kst {

class OCMediaMetadata {
 public:
  explicit OCMediaMetadata(int64_t metadataType) : metadataType_(metadataType) {}
  int64_t metadataType() const { return metadataType_; }

 private:
  const int64_t metadataType_;
};

}  // namespace kst
