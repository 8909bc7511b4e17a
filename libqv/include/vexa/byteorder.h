/* vexa/byteorder.h: big-endian 64-bit integers and IEEE floats, and raw
 * 16- and 32-bit loads and stores at any alignment. Included by
 * vexa_internal.h. */
#ifndef VEXA_BYTEORDER_H
#define VEXA_BYTEORDER_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

VEXA_API uint64_t _vexa_GetU64BE(const void* bytes);
VEXA_API void _vexa_PutU64BE(void* bytes, uint64_t value);
VEXA_API float _vexa_GetF32BE(const void* bytes);
VEXA_API double _vexa_GetF64BE(const void* bytes);
VEXA_API void _vexa_PutF32BE(void* bytes, float value);
VEXA_API void _vexa_PutF64BE(void* bytes, double value);
VEXA_API uint16_t _vexa_LoadU16Unaligned(const void* address);
VEXA_API uint32_t _vexa_LoadU32Unaligned(const void* address);
VEXA_API void _vexa_StoreU16Unaligned(void* address, uint16_t value);
VEXA_API void _vexa_StoreU32Unaligned(void* address, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_BYTEORDER_H */
