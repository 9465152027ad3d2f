// Cryptographically secure random values (getrandom): stream IDs, tokens, session numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kst {

void secureRandomBytes(void* out, size_t n);
uint32_t secureRandomUInt32();
uint64_t secureRandomUInt64();
// `chars` lower-case hexadecimal digits.
std::string secureRandomHex(size_t chars);
// A version-4 UUID in its 36-character upper-case form.
std::string secureRandomUUID();

}  // namespace kst
