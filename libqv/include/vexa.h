/*
 * vexa.h: the public C API of the vexa client library.
 *
 * Conventions of the whole API:
 *  - Every operation returns a vexaStatus; 0 (VEXA_SUCCESS) is success and
 *    vexaStatus_GetText gives the fixed text of any code. Values come back
 *    through out-parameters, which are left unchanged on failure.
 *  - Library objects (events, queues, queue groups, transports, dispatchers)
 *    are addressed by 32-bit object ids; ids 1 to 1000 belong to the library.
 *    An id is invalid once its object is destroyed.
 *  - Memory that a getter returns belongs to the object it came from and
 *    lives until that object changes or is destroyed; memory an operation
 *    allocates for the caller says so where it is declared.
 *  - Every operation may be called from any thread unless its comment says
 *    otherwise.
 *  - No C++ exception ever crosses this boundary.
 */
#ifndef VEXA_H
#define VEXA_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result of nearly every operation; 0 is success. */
typedef uint32_t vexaStatus;

/* The handle of a library object (event, queue, queue group, transport,
 * dispatcher). */
typedef uint32_t vexaObjectId;

enum {
  VEXA_SUCCESS = 0,
  VEXA_INITIALIZATION_FAILED = 1,
  VEXA_INVALID_TRANSPORT = 2,
  VEXA_INVALID_ARGUMENT = 3,
  VEXA_NOT_INITIALIZED = 4,
  VEXA_ARGUMENTS_CONFLICT = 5,
  VEXA_SERVICE_NOT_RESOLVED = 16,
  VEXA_NETWORK_NOT_RESOLVED = 17,
  VEXA_DAEMON_NOT_RESOLVED = 18,
  VEXA_MEMORY_ALLOCATION_FAILED = 19,
  VEXA_INVALID_SUBJECT = 20,
  VEXA_NOT_CONNECTED_TO_DAEMON = 21,
  VEXA_WRONG_VERSION = 22,
  VEXA_SUBJECT_COLLISION = 23,
  VEXA_VC_NOT_CONNECTED = 24,
  VEXA_NOT_PERMITTED = 27,
  VEXA_INVALID_NAME = 30,
  VEXA_INVALID_TYPE = 31,
  VEXA_INVALID_SIZE = 32,
  VEXA_INVALID_FIELD_COUNT = 33,
  VEXA_NOT_FOUND = 35,
  VEXA_FIELD_ID_IN_USE = 36,
  VEXA_FIELD_ID_CONFLICT = 37,
  VEXA_CONVERSION_FAILED = 38,
  VEXA_RESERVED_HANDLER = 39,
  VEXA_ENCODER_FAILED = 40,
  VEXA_DECODER_FAILED = 41,
  VEXA_INVALID_MESSAGE = 42,
  VEXA_INVALID_FIELD = 43,
  VEXA_INVALID_INSTANCE = 44,
  VEXA_CORRUPT_MESSAGE = 45,
  VEXA_ENCODING_MISMATCH = 46,
  VEXA_TIMEOUT = 50,
  VEXA_INTERRUPTED = 51,
  VEXA_INVALID_DISPATCHABLE = 52,
  VEXA_INVALID_DISPATCHER = 53,
  VEXA_INVALID_EVENT = 60,
  VEXA_INVALID_CALLBACK = 61,
  VEXA_INVALID_QUEUE = 62,
  VEXA_INVALID_QUEUE_GROUP = 63,
  VEXA_INVALID_TIME_INTERVAL = 64,
  VEXA_INVALID_IO_SOURCE = 65,
  VEXA_INVALID_IO_CONDITION = 66,
  VEXA_SOCKET_LIMIT = 67,
  VEXA_OS_ERROR = 68,
  VEXA_INSUFFICIENT_BUFFER = 70,
  VEXA_EOF = 71,
  VEXA_INVALID_FILE = 72,
  VEXA_FILE_NOT_FOUND = 73,
  VEXA_IO_FAILED = 74,
  VEXA_NOT_FILE_OWNER = 80,
  VEXA_TOO_MANY_NEIGHBORS = 90,
  VEXA_ALREADY_EXISTS = 91,
  VEXA_PORT_BUSY = 100,
  VEXA_DELIVERY_FAILED = 101,
  VEXA_QUEUE_LIMIT = 102,
  VEXA_INVALID_CONTENT_DESC = 110,
  VEXA_INVALID_SERIALIZED_BUFFER = 111,
  VEXA_DESCRIPTOR_NOT_FOUND = 115,
  VEXA_CORRUPT_SERIALIZED_BUFFER = 116,
  VEXA_IN_PROCESS_ONLY = 117
};

/* The fixed text of a status code; "unrecognized status" for a value that
 * has none. The text lives as long as the program. Never fails, takes no
 * lock. */
VEXA_API const char* vexaStatus_GetText(vexaStatus status);

#ifdef __cplusplus
}
#endif

#include "vexa/message.h"
#include "vexa/events.h"
#include "vexa/transports.h"

#endif /* VEXA_H */
