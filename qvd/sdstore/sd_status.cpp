// The texts of the store's status codes and the mapping of the TLS
// library's error queue to them.
#include <iterator>

#include "sd_store.h"
#include "ssl_error.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

struct StatusText {
  vexaStatus status;
  const char* text;
};

// sdStatusText searches this table from the top by value, so the order of the rows carries no
// meaning. If a status were listed twice, the first row would win.
constexpr StatusText kTexts[] = {
    {kSdInitializationFailed, "Initialization failed!"},
    {kSdNotInitialized, "Structure not initialized!"},
    {kSdArgumentsConflict, "Arguments conflict!"},
    {kSdOsError, "An OS error occurred!"},
    {kSdInvalidName, "This name is invalid!"},
    {kSdInvalidType, "This type is invalid!"},
    {kSdInvalidSize, "Invalid size!"},
    {kSdInvalidCount, "Invalid count!"},
    {kSdNotAllowed, "This is not allowed!"},
    {kSdAlreadyExists, "Entity already exists!"},
    {kSdNotPermitted, "This is not permitted!"},
    {kSdNotFound, "Not found!"},
    {kSdIdInUse, "This id is in use!"},
    {kSdConflictingId, "Conflicting id!"},
    {kSdConversionFailed, "Conversion failed!"},
    {kSdInvalidFileSpecification, "Invalid file specification!"},
    {kSdFileNotFound, "File not found!"},
    {kSdIoFailed, "I/O operation failed!"},
    {kSdInvalidUser, "Invalid user!"},
    {kSdNotAuthorized, "Not authorized!"},
    {kSdInvalidPassword, "Invalid password!"},
    {kSdInvalidUserCertificate, "Invalid user certificate!"},
    {kSdInvalidCertificate, "Invalid certificate!"},
    {kSdInvalidCertificateKey, "Invalid certificate key!"},
    {kSdNoKeyForCertificate, "No key for certificate!"},
    {kSdInvalidCertificateData, "Invalid certificate data!"},
    {kSdCertificateNotYetValid, "Certificate is not yet valid!"},
    {kSdCertificateExpired, "Certificate has expired!"},
    {kSdInvalidCertificateAlgorithm, "Invalid certificate algorithm!"},
    {kSdUserNotFound, "User not found!"},
    {kSdCertificateNotFound, "Certificate not found!"},
    {kSdInvalidSignature, "Invalid signature!"},
    {kSdPlaintextData, "Plaintext data!"},
    {kSdSslError, "A SSL error occurred!"},
    {kSdAlgorithmError, "An algorithm error occurred!"},
};

// The library numbers the mapping names.
constexpr int kLibraryNone = 1, kLibraryEvp = 6, kLibraryPem = 9, kLibraryX509 = 11,
              kLibrarySsl = 20, kLibraryBio = 32, kLibraryX509v3 = 34, kLibraryRand = 36;
constexpr int kReasonNullParameter = 0x43;

// The status an error of a listed library stands for, or 0 for a library
// that is not listed.
vexaStatus statusOf(unsigned long code, vexaStatus fallback) {
  const ssl::SslErrorCode decoded = ssl::sslDecodeErrorCode(code);
  // The two decoded meanings are tested before the library, so they win whatever library raised
  // the error: an allocation failure inside kLibraryBio gives VEXA_MEMORY_ALLOCATION_FAILED, not
  // the fallback.
  if (decoded.meaning == ssl::SslErrorMeaning::kNullParameter) return VEXA_INVALID_ARGUMENT;
  if (decoded.meaning == ssl::SslErrorMeaning::kMallocFailure) return VEXA_MEMORY_ALLOCATION_FAILED;
  // Keeps the low twelve bits for the comparisons below; a reason of 0x1043, for instance, is
  // compared as 0x43.
  const int reason = decoded.reason & 0xFFF;
  switch (decoded.library) {
    case kLibraryNone:
      return reason == kReasonNullParameter ? VEXA_INVALID_ARGUMENT : VEXA_MEMORY_ALLOCATION_FAILED;
    case kLibraryEvp:
      return kSdAlgorithmError;
    case kLibraryPem:
      return kSdInvalidCertificateData;
    case kLibraryX509:
      if (reason == 9 || reason == 11) return kSdCertificateNotYetValid;
      if (reason == 10 || reason == 12) return kSdCertificateExpired;
      if (reason == 17) return VEXA_MEMORY_ALLOCATION_FAILED;
      if (reason == 101) return kSdNotPermitted;
      return kSdInvalidCertificate;
    case kLibrarySsl:
    case kLibraryRand:
      return kSdSslError;
    case kLibraryBio:
      // The caller's own status describes these errors. If that is VEXA_SUCCESS, the loop in
      // sdStatusFromSslError treats the entry as unmapped and moves on.
      return fallback;
    case kLibraryX509v3:
      return kSdInvalidCertificate;
    default:
      return VEXA_SUCCESS;
  }
}

}  // namespace

// Returns a string literal, so the caller must not free it. A status missing from kTexts gets the
// generic text, never null.
const char* sdStatusText(vexaStatus status) {
  for (const StatusText& entry : kTexts)
    if (entry.status == status) return entry.text;
  return "Unknown error";
}

const char* sdAnyStatusText(vexaStatus status) {
  // Codes from 1000 up are looked up in kTexts, the rest by the client library: 999 goes to
  // vexaStatus_GetText, 1000 to sdStatusText.
  return status >= 1000 ? sdStatusText(status) : vexaStatus_GetText(status);
}

// Must run on the thread whose call failed, since the error queue is per thread. It empties that
// queue, so anything that wants to log the entries has to read them first.
vexaStatus sdStatusFromSslError(vexaStatus fallback) {
  vexaStatus result = fallback;
  // ERR_get_error removes the oldest entry and returns 0 once none is left. With an unlisted
  // library's error queued before a PEM one, the first is skipped and the result is
  // kSdInvalidCertificateData; with nothing mapped, the fallback stands.
  while (unsigned long code = sslSlots.ERR_get_error()) {
    vexaStatus mapped = statusOf(code, fallback);
    if (mapped != VEXA_SUCCESS) {
      result = mapped;
      break;
    }
  }
  // The break can leave newer entries queued; without this call the next failure on the thread
  // would be reported with their status.
  sslSlots.ERR_clear_error();
  return result;
}

}  // namespace vexa::qvd
