// What a parsed description holds in memory, counted as the allocator hands
// it out: each block with its header, and a string's text only when it does
// not fit inside the string itself. The control point's budget for all
// listed devices adds these up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kst::upnp::footprint {

// The allocator's header and rounding on a 64-bit block.
inline constexpr size_t kBlockOverhead = 16;

constexpr size_t Block(size_t bytes) { return bytes + kBlockOverhead; }

inline size_t Heap(const std::string& s) {
  const char* inside = reinterpret_cast<const char*>(&s);
  if (s.data() >= inside && s.data() < inside + sizeof(std::string)) return 0;
  return Block(s.capacity() + 1);
}

template <typename T>
size_t Heap(const std::vector<T>& v) {
  return v.capacity() == 0 ? 0 : Block(v.capacity() * sizeof(T));
}

}  // namespace kst::upnp::footprint
