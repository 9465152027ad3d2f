#include "platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kst {

void secureRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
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

std::string secureRandomHex(size_t chars) {
  static constexpr char kHex[] = "0123456789abcdef";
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

}  // namespace kst
