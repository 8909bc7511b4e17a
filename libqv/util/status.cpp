// The texts of the library's status codes, fixed character for character.
#include "vexa.h"

namespace {

// Every path returns a string literal, so the pointer stays valid for the life of the program and
// must not be freed or written to. Nothing is allocated or locked, so the lookup also works when
// memory has run out and from several threads at once.
const char* textOf(vexaStatus status) {
  switch (status) {
    // Success has a text as well, so a caller can print a status without testing it first.
    case VEXA_SUCCESS: return "Success";
    case VEXA_INITIALIZATION_FAILED: return "Initialization failed";
    case VEXA_INVALID_TRANSPORT: return "Invalid transport";
    case VEXA_INVALID_ARGUMENT: return "Invalid argument";
    case VEXA_NOT_INITIALIZED: return "Not Initialized";
    case VEXA_ARGUMENTS_CONFLICT: return "Arguments conflict";
    case VEXA_SERVICE_NOT_RESOLVED: return "Could not resolve service specification";
    case VEXA_NETWORK_NOT_RESOLVED: return "Could not resolve network specification";
    case VEXA_DAEMON_NOT_RESOLVED: return "Could not resolve daemon specification";
    case VEXA_MEMORY_ALLOCATION_FAILED: return "Memory allocation failed";
    case VEXA_INVALID_SUBJECT: return "Invalid subject";
    case VEXA_NOT_CONNECTED_TO_DAEMON: return "Not connected to daemon";
    case VEXA_WRONG_VERSION: return "Wrong version";
    case VEXA_SUBJECT_COLLISION: return "Subject collision detected";
    case VEXA_VC_NOT_CONNECTED: return "Virtual circuit not connected";
    case VEXA_NOT_PERMITTED: return "Not permitted";
    case VEXA_INVALID_NAME: return "Invalid name";
    case VEXA_INVALID_TYPE: return "Invalid type";
    case VEXA_INVALID_SIZE: return "Invalid size";
    case VEXA_INVALID_FIELD_COUNT: return "Invalid field count";
    case VEXA_NOT_FOUND: return "Item not found";
    case VEXA_FIELD_ID_IN_USE: return "Field id already in use";
    case VEXA_FIELD_ID_CONFLICT: return "Field id conflicts with existing field id";
    case VEXA_CONVERSION_FAILED: return "Conversion failed";
    // Both ends of the range belong to it, which makes 128 reserved handlers.
    case VEXA_RESERVED_HANDLER: return "Handlers 0-127 are reserved";
    case VEXA_ENCODER_FAILED: return "Encoder failed";
    case VEXA_DECODER_FAILED: return "Decoder failed";
    case VEXA_INVALID_MESSAGE: return "Invalid message";
    // This text and the next end in "argument" while "Invalid message" does not, so a text cannot
    // be derived from the name of its code.
    case VEXA_INVALID_FIELD: return "Invalid field argument";
    case VEXA_INVALID_INSTANCE: return "Invalid instance argument";
    case VEXA_CORRUPT_MESSAGE: return "The contents of the message are corrupt";
    case VEXA_ENCODING_MISMATCH: return "Message text encodings do not match";
    case VEXA_TIMEOUT: return "Operation timed out";
    case VEXA_INTERRUPTED: return "Operation interrupted";
    case VEXA_INVALID_DISPATCHABLE:
      // One text covers two causes, so a log line with it does not tell which of them applied.
      return "Invalid dispatchable or not type queue or queue group";
    case VEXA_INVALID_DISPATCHER: return "Invalid dispatcher";
    case VEXA_INVALID_EVENT: return "Invalid event";
    case VEXA_INVALID_CALLBACK: return "Invalid callback";
    case VEXA_INVALID_QUEUE: return "Invalid queue";
    case VEXA_INVALID_QUEUE_GROUP: return "Invalid queue group";
    case VEXA_INVALID_TIME_INTERVAL: return "Invalid time interval";
    case VEXA_INVALID_IO_SOURCE: return "Invalid IO source";
    case VEXA_INVALID_IO_CONDITION: return "Invalid IO condition";
    case VEXA_SOCKET_LIMIT: return "Socket limit reached";
    case VEXA_OS_ERROR: return "OS error";
    case VEXA_INSUFFICIENT_BUFFER: return "Insufficient buffer";
    case VEXA_EOF: return "End of file reached";
    case VEXA_INVALID_FILE: return "Invalid file";
    case VEXA_FILE_NOT_FOUND: return "File not found";
    case VEXA_IO_FAILED: return "IO operation failed";
    case VEXA_NOT_FILE_OWNER: return "Not file owner";
    case VEXA_TOO_MANY_NEIGHBORS: return "Too many neighbors";
    case VEXA_ALREADY_EXISTS: return "Already exists";
    case VEXA_PORT_BUSY: return "Requested port already in-use";
    case VEXA_DELIVERY_FAILED: return "Unable to compele data delivery";
    case VEXA_QUEUE_LIMIT: return "Queue size limit reached";
    case VEXA_INVALID_CONTENT_DESC: return "Invalid content desc";
    case VEXA_INVALID_SERIALIZED_BUFFER: return "Invalid serialized buffer";
    case VEXA_DESCRIPTOR_NOT_FOUND: return "Descriptor not found";
    case VEXA_CORRUPT_SERIALIZED_BUFFER:
      return "The contents of the serialized buffer are corrupt";
    case VEXA_IN_PROCESS_ONLY: return "Supported by in-process module library only";
    // A number without a case ends here, so the result is never null and can go straight to a %s.
    // A new status code also gets this text until it has a case of its own.
    default: return "unrecognized status";
  }
}

}  // namespace

// C linkage keeps the name unmangled, so C programs can call it too.
extern "C" const char* vexaStatus_GetText(vexaStatus status) { return textOf(status); }
