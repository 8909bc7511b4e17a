// Big-endian encoding in one place: fixed-width loads and stores at any
// alignment, and a reader that takes the bytes it may use and refuses to
// read past them. Every wire format of the library (messages, frames, KOAL,
// the direct channel, the record store) encodes and decodes through these.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vexa {

inline uint16_t loadU16BE(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t loadU32BE(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t loadU64BE(const unsigned char* p) {
  return uint64_t{loadU32BE(p)} << 32 | loadU32BE(p + 4);
}
inline void storeU16BE(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void storeU32BE(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void storeU64BE(unsigned char* p, uint64_t v) {
  storeU32BE(p, static_cast<uint32_t>(v >> 32));
  storeU32BE(p + 4, static_cast<uint32_t>(v));
}
inline float loadF32BE(const unsigned char* p) { return std::bit_cast<float>(loadU32BE(p)); }
inline double loadF64BE(const unsigned char* p) { return std::bit_cast<double>(loadU64BE(p)); }
inline void storeF32BE(unsigned char* p, float v) { storeU32BE(p, std::bit_cast<uint32_t>(v)); }
inline void storeF64BE(unsigned char* p, double v) { storeU64BE(p, std::bit_cast<uint64_t>(v)); }

// Raw copies of 2 or 4 bytes, no byte swapping (values already in network
// order, such as addresses and ports).
template <typename T>
T loadRaw(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
template <typename T>
void storeRaw(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Reads forward through a byte range; every read checks the bytes left and
// fails, without moving, when they are too few.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  explicit ByteReader(std::span<const unsigned char> bytes)
      : ByteReader(bytes.data(), bytes.size()) {}

  size_t position() const { return position_; }
  size_t remaining() const { return size_ - position_; }
  const unsigned char* current() const { return data_ + position_; }

  bool skip(size_t n) {
    if (n > remaining()) return false;
    position_ += n;
    return true;
  }
  bool readU8(uint8_t& value) {
    if (remaining() < 1) return false;
    value = data_[position_++];
    return true;
  }
  bool readU16(uint16_t& value) { return read(value, 2, loadU16BE); }
  bool readU32(uint32_t& value) { return read(value, 4, loadU32BE); }
  bool readU64(uint64_t& value) { return read(value, 8, loadU64BE); }
  // A view of the next n bytes, consumed.
  bool readBytes(size_t n, const unsigned char*& bytes) {
    if (n > remaining()) return false;
    bytes = data_ + position_;
    position_ += n;
    return true;
  }

 private:
  template <typename T, typename Load>
  bool read(T& value, size_t width, Load load) {
    if (remaining() < width) return false;
    value = load(data_ + position_);
    position_ += width;
    return true;
  }

  const unsigned char* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace vexa
