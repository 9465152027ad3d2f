/*
 * Draws random bytes from the kernel and shapes them into integers, hexadecimal text and UUIDs.
 * All of them go through one filling routine, which either fills the whole buffer or ends the
 * process, so callers have no error to check.
 */
#include "platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/StringFormat.h"

namespace kst {

void secureRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked, so the loop goes on until the buffer is full.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing secure can be made
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint32_t secureRandomUInt32() {
  uint32_t v;
  secureRandomBytes(&v, sizeof v);
  return v;
}

uint64_t secureRandomUInt64() {
  uint64_t v;
  secureRandomBytes(&v, sizeof v);
  return v;
}

std::string secureRandomHex(size_t chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Rounded up for odd lengths: 5 digits need 3 bytes, which give 6 digits, and the last is cut
  // off below.
  std::vector<unsigned char> bytes((chars + 1) / 2);
  secureRandomBytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(chars);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.resize(chars);
  return out;
}

std::string secureRandomUUID() {
  uint8_t b[16];
  secureRandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return strprintf("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                   b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                   b[14], b[15]);
}

}  // namespace kst
