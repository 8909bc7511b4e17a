// The exported byte-order helpers, for the libraries built on this one.
#include "util/byte_order.h"

#include "vexa_internal.h"

namespace {

// Gives the inline loads and stores of the header C linkage: each exported function turns its
// untyped pointer into a byte pointer through bytesOf and hands it to one of them.
const unsigned char* bytesOf(const void* p) { return static_cast<const unsigned char*>(p); }
unsigned char* bytesOf(void* p) { return static_cast<unsigned char*>(p); }

}  // namespace

extern "C" {

uint64_t _vexa_GetU64BE(const void* bytes) { return vexa::loadU64BE(bytesOf(bytes)); }
void _vexa_PutU64BE(void* bytes, uint64_t value) { vexa::storeU64BE(bytesOf(bytes), value); }
float _vexa_GetF32BE(const void* bytes) { return vexa::loadF32BE(bytesOf(bytes)); }
double _vexa_GetF64BE(const void* bytes) { return vexa::loadF64BE(bytesOf(bytes)); }
// The bit pattern is stored, not a converted number: 1.0f has the bits 0x3F800000, so the bytes
// written are 3F 80 00 00.
void _vexa_PutF32BE(void* bytes, float value) { vexa::storeF32BE(bytesOf(bytes), value); }
void _vexa_PutF64BE(void* bytes, double value) { vexa::storeF64BE(bytesOf(bytes), value); }
// This and the three functions below keep the host's byte order and only lift the alignment
// requirement.
uint16_t _vexa_LoadU16Unaligned(const void* address) {
  return vexa::loadRaw<uint16_t>(bytesOf(address));
}
uint32_t _vexa_LoadU32Unaligned(const void* address) {
  return vexa::loadRaw<uint32_t>(bytesOf(address));
}
void _vexa_StoreU16Unaligned(void* address, uint16_t value) {
  vexa::storeRaw(bytesOf(address), value);
}
void _vexa_StoreU32Unaligned(void* address, uint32_t value) {
  vexa::storeRaw(bytesOf(address), value);
}

}  // extern "C"
