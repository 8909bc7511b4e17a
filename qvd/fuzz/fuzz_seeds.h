// Inputs made for the daemon fuzz targets' replay tests (and written as
// their seeds): envelopes as a manager or a client session sends them, in
// the targets' input form (each message a two-byte length and its bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd::fuzz {

using Bytes = std::vector<uint8_t>;

// The wire bytes of the envelope of a message with the subjects and the
// fields that `fill` adds.
inline Bytes envelope(const char* subject, const char* reply,
                      const std::function<void(vexaMsg)>& fill) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  if (subject != nullptr) vexaMsg_SetSendSubject(message, subject);
  if (reply != nullptr) vexaMsg_SetReplySubject(message, reply);
  fill(message);
  const void* bytes = nullptr;
  Bytes out;
  if (vexaMsg_GetAsEnvelopeBytes(message, &bytes) == VEXA_SUCCESS && bytes != nullptr) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    const uint32_t size = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    out.assign(p, p + size);
  }
  vexaMsg_Destroy(message);
  return out;
}

// Messages in the targets' input form, after an optional first byte.
inline Bytes series(const std::vector<Bytes>& messages, std::vector<uint8_t> head = {}) {
  Bytes input = std::move(head);
  for (const Bytes& each : messages) {
    input.push_back(static_cast<uint8_t>(each.size() >> 8));
    input.push_back(static_cast<uint8_t>(each.size()));
    input.insert(input.end(), each.begin(), each.end());
  }
  return input;
}

}  // namespace vexa::qvd::fuzz

namespace vexa::qvd::fuzz {

// The wire bytes of a message with the fields that `fill` adds, as a
// client session writes its envelopes field by field.
inline Bytes plainMessage(const std::function<void(vexaMsg)>& fill) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  fill(message);
  const void* bytes = nullptr;
  uint32_t size = 0;
  Bytes out;
  if (vexaMsg_GetAsBytes(message, &bytes) == VEXA_SUCCESS &&
      vexaMsg_GetByteSize(message, &size) == VEXA_SUCCESS)
    out.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  vexaMsg_Destroy(message);
  return out;
}

}  // namespace vexa::qvd::fuzz
