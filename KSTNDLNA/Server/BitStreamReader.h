// A non-owning cursor over a byte range. A read that would pass the end fails,
// yields 0 and leaves the cursor where it was, so parsers of packet bytes can
// read without checking every step and never leave the range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kst {

class BitStreamReader {
 public:
  // Over `length` bytes at `data`, which the caller keeps alive; the packet
  // fixer edits the bytes under current() in place.
  BitStreamReader(uint8_t* data, size_t length, bool bigEndian = true)
      : start_(data), length_(length), bigEndian_(bigEndian) {}

  uint8_t readUInt8() {
    uint8_t v = 0;
    readBytes(&v, 1);
    return v;
  }
  uint16_t readUInt16() {
    uint8_t b[2] = {};
    if (!readBytes(b, 2)) return 0;
    return bigEndian_ ? static_cast<uint16_t>(b[0] << 8 | b[1])
                      : static_cast<uint16_t>(b[1] << 8 | b[0]);
  }
  uint32_t readUInt32() {
    uint8_t b[4] = {};
    if (!readBytes(b, 4)) return 0;
    return bigEndian_ ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                      : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
  }
  // Copies n bytes to `out`; false (out zeroed, cursor kept) when fewer are left.
  bool readBytes(uint8_t* out, size_t n) {
    if (n > bytesLeft()) {
      std::memset(out, 0, n);
      return false;
    }
    std::memcpy(out, start_ + position_, n);
    position_ += n;
    return true;
  }
  // The cursor may pass the end; every read fails after that.
  void skip(size_t n) { position_ += n; }

  size_t bytesLeft() const { return position_ < length_ ? length_ - position_ : 0; }
  size_t position() const { return position_; }
  // The byte under the cursor; null past the end.
  uint8_t* current() const { return position_ <= length_ ? start_ + position_ : nullptr; }
  bool atEnd() const { return position_ >= length_; }
  void setLength(size_t length) { length_ = length; }
  size_t length() const { return length_; }

 private:
  uint8_t* start_;
  size_t position_ = 0;
  size_t length_;
  bool bigEndian_;
};

}  // namespace kst
