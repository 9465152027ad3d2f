/*
 * Hashes a string's bytes with OpenSSL and spells the digest as hex text, both public functions
 * differing in the algorithm they pass to one helper.
 */
#include "KSTNCommon/KSTNSecurityUtils.h"

#include <openssl/evp.h>

namespace kst {
namespace {

std::string digestHex(const EVP_MD* md, std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, so the byte 0xaf gives "af" and the text is twice as long as the digest.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string KSTNSecurityUtils::stringToSha1(std::string_view s) { return digestHex(EVP_sha1(), s); }
std::string KSTNSecurityUtils::stringToMD5(std::string_view s) { return digestHex(EVP_md5(), s); }

}  // namespace kst
