// SharedBytes: an immutable run of bytes that several owners share.
//
// Encoded buffers (H.264 access units, AAC frames, transport-stream output)
// are published once and never written again; every stage that keeps one holds
// a SharedBytes. Copies and slices share the storage, so handing data on or
// keeping the tail of a buffer costs no copy of the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kst {

class SharedBytes {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  SharedBytes() = default;
  // `size` bytes at `data`, kept alive by `owner`; nobody may write them afterwards.
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(size ? data : nullptr), size_(size) {}

  // Takes the vector's storage without copying the bytes.
  static SharedBytes adopt(std::vector<uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return SharedBytes(owner, owner->data(), owner->size());
  }
  static SharedBytes copyOf(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return adopt(std::vector<uint8_t>(p, p + size));
  }
  static SharedBytes copyOf(std::span<const uint8_t> bytes) {
    return copyOf(bytes.data(), bytes.size());
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // Bytes [offset, offset + length) of this run, clamped to its end, sharing the storage.
  SharedBytes slice(size_t offset, size_t length = npos) const {
    if (offset >= size_) return {};
    const size_t n = std::min(length, size_ - offset);
    return SharedBytes(owner_, data_ + offset, n);
  }

  std::vector<uint8_t> toVector() const { return {begin(), end()}; }

  bool contentEquals(std::span<const uint8_t> other) const {
    return other.size() == size_ && (size_ == 0 || std::memcmp(other.data(), data_, size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kst
