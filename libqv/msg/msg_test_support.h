// Helpers for the message tests: an owning holder, the wire bytes of a
// message, and messages made from raw field bytes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <functional>
#include <vector>

#include "vexa_internal.h"

namespace vexa::test {

using Bytes = std::vector<unsigned char>;

// Owns a message for the length of a test.
class MessageHolder {
 public:
  MessageHolder() { EXPECT_EQ(vexaMsg_Create(&message_), VEXA_SUCCESS); }
  explicit MessageHolder(const Bytes& bytes) {
    EXPECT_EQ(_vexaMsg_CreateFromBytesChecked(&message_, bytes.data(),
                                              static_cast<uint32_t>(bytes.size())),
              VEXA_SUCCESS);
  }
  explicit MessageHolder(vexaMsg adopted) : message_(adopted) {}
  ~MessageHolder() {
    if (message_ != nullptr) vexaMsg_Destroy(message_);
  }
  MessageHolder(const MessageHolder&) = delete;
  MessageHolder& operator=(const MessageHolder&) = delete;
  operator vexaMsg() const { return message_; }
  vexaMsg get() const { return message_; }

 private:
  vexaMsg message_ = nullptr;
};

inline Bytes bytesOf(vexaMsg message) {
  const void* bytes = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(vexaMsg_GetAsBytes(message, &bytes), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetByteSize(message, &size), VEXA_SUCCESS);
  auto* begin = static_cast<const unsigned char*>(bytes);
  return Bytes(begin, begin + size);
}

// A message header followed by the given field bytes.
inline Bytes messageFromFields(const Bytes& fields) {
  uint32_t total = static_cast<uint32_t>(8 + fields.size());
  Bytes bytes(total);
  const unsigned char header[8] = {static_cast<unsigned char>(total >> 24),
                                   static_cast<unsigned char>(total >> 16),
                                   static_cast<unsigned char>(total >> 8),
                                   static_cast<unsigned char>(total), 0x99, 0x55, 0xEE, 0xAA};
  std::copy(std::begin(header), std::end(header), bytes.begin());
  std::copy(fields.begin(), fields.end(), bytes.begin() + 8);
  return bytes;
}

}  // namespace vexa::test
