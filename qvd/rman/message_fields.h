// Typed reads of the fields of a routing message (stored records and the
// router protocol): a field counts only with the type it is read as, so a
// field of another type reads as missing, and a string counts only when
// its terminating NUL lies inside its size.
#pragma once

#include <cstring>

#include "vexa_internal.h"

namespace vexa::qvd::fields {

// The first field of that name, when it has the type.
inline bool typed(vexaMsg message, const char* name, vexaFieldType type, vexaMsgField* field) {
  return vexaMsg_GetFieldEx(message, name, field, 0) == VEXA_SUCCESS && field->type == type;
}

inline bool isText(const vexaMsgField& field) {
  return field.type == VEXAMSG_STRING && field.data.str != nullptr && field.size > 0 &&
         std::memchr(field.data.str, '\0', field.size) != nullptr;
}

// The string, none when missing, of another type or not terminated.
inline const char* text(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS && isText(field)
             ? field.data.str
             : nullptr;
}

inline uint32_t u32(vexaMsg message, const char* name, uint32_t otherwise,
                    bool* present = nullptr) {
  vexaMsgField field{};
  const bool found = typed(message, name, VEXAMSG_U32, &field);
  if (present != nullptr) *present = found;
  return found ? field.data.u32 : otherwise;
}

inline double f64(vexaMsg message, const char* name, double otherwise) {
  vexaMsgField field{};
  return typed(message, name, VEXAMSG_F64, &field) ? field.data.f64 : otherwise;
}

// A port in network order.
inline bool port(vexaMsg message, const char* name, uint16_t* value) {
  vexaMsgField field{};
  if (!typed(message, name, VEXAMSG_IPPORT16, &field)) return false;
  *value = field.data.u16;
  return true;
}

// An address in network order.
inline bool address(vexaMsg message, const char* name, uint32_t* value) {
  vexaMsgField field{};
  if (!typed(message, name, VEXAMSG_IPADDR32, &field)) return false;
  *value = field.data.u32;
  return true;
}

inline bool flag(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return typed(message, name, VEXAMSG_BOOL, &field) && field.data.boolean != 0;
}

// A U32 array: its elements and their count (none and 0 when missing).
struct U32Array {
  const uint32_t* values = nullptr;
  uint32_t count = 0;
};
inline U32Array u32Array(vexaMsg message, const char* name) {
  vexaMsgField field{};
  if (!typed(message, name, VEXAMSG_U32ARRAY, &field) || field.data.array == nullptr) return {};
  return {static_cast<const uint32_t*>(field.data.array), field.count};
}

}  // namespace vexa::qvd::fields
