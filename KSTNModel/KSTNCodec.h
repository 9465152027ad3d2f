// What a player can decode: video codec, audio codec and container, made from
// a text such as "0/0/0".
//
// One codec object exists per text for the whole process, so codecs compare by
// identity: two pointers to codecs are equal exactly when their texts are.
// Codecs are immutable and never destroyed; the registry is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

class KSTNCodec {
 public:
  // The registry's codec for the text, made on first use; none (logged) for an
  // invalid text. The pointer stays valid for the life of the process.
  static const KSTNCodec* codecWithServerString(std::string_view text);
  // The codecs of the texts in order, invalid texts left out.
  static std::vector<const KSTNCodec*> codecsArrayWithArray(const std::vector<std::string>& texts);
  static std::vector<std::string> codecStringsArrayWithCodecArray(
      const std::vector<const KSTNCodec*>& codecs);

  // The codec renderer devices and resources carry when nothing else is known.
  static const KSTNCodec* defaultCodec() { return codecWithServerString("0/0/0"); }

  int64_t videoCodec() const { return videoCodec_; }
  int64_t audioCodec() const { return audioCodec_; }
  int64_t container() const { return container_; }
  const std::string& serverString() const { return serverString_; }
  const std::string& description() const { return serverString_; }
  uint64_t hash() const { return hash_; }

  // Same object only.
  bool isEqual(const KSTNCodec* other) const { return other == this; }
  // Compared with a text: logs, as that is a caller's mistake, then compares the texts.
  bool isEqual(std::string_view text) const;

  // Archiving: a codec is written as its text and read back as the registry's codec.
  std::string archive() const { return serverString_; }
  static const KSTNCodec* unarchive(std::string_view text) { return codecWithServerString(text); }

  KSTNCodec(const KSTNCodec&) = delete;
  KSTNCodec& operator=(const KSTNCodec&) = delete;

 private:
  KSTNCodec(std::string text, int64_t video, int64_t audio, int64_t container);

  std::string serverString_;
  uint64_t hash_;
  int64_t videoCodec_;
  int64_t audioCodec_;
  int64_t container_;
};

}  // namespace kst
