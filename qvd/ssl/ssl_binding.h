// The TLS library binding. The programs that use TLS do not link the TLS
// libraries: the first thing their main does is loadSslLibraries, which
// opens "libcrypto.so.3" and "libssl.so.3" from the program's own
// directory and binds every entry point of ssl_entry_points.def into a
// slot of `sslSlots`. Every caller of the TLS library calls through those
// slots as if they were the library's functions:
//
//   sslSlots.RAND_add(bytes, size, 1.0);
//
// Until it is bound, a slot holds a stand-in of its own type that reports
// the call and ends the process with exit code 2; once loadSslLibraries
// has returned, every slot is bound. The loader runs on the main thread
// before any other thread exists, and the slots are only read afterwards,
// so they need no lock.
//
// The OpenSSL headers are used for the types and constants only: a call to
// one of their functions by name would need the library at link time,
// which no program has.
#pragma once

#include <openssl/aes.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <type_traits>

// The headers spell ERR_put_error as a macro over the functions of the
// raise table; here it is the name of a slot.
#undef ERR_put_error

namespace vexa::ssl {

// Writes "Unrecoverable error: an unbound module entry point was invoked."
// (no line end) to standard error and ends the process with exit code 2.
[[noreturn]] void sslUnboundEntryPoint();

// The stand-in of every slot of one signature until the slot is bound.
template <typename Function>
struct Unbound;
template <typename Result, typename... Arguments>
struct Unbound<Result (*)(Arguments...)> {
  static Result call(Arguments...) { sslUnboundEntryPoint(); }
};
template <typename Result, typename... Arguments>
struct Unbound<Result (*)(Arguments..., ...)> {
  static Result call(Arguments..., ...) { sslUnboundEntryPoint(); }
};

// ERR_put_error of the library of major version 1: raises an error with
// the raise table (ERR_new, ERR_set_debug, ERR_set_error). The function
// code is not kept by that library and is ignored.
void sslPutError(int library, int function, int reason, const char* file, int line);

// One typed slot per entry point, named after the function it holds.
struct SslSlots {
#define VEXA_SSL_TABLE(table)
#define VEXA_SSL_END(table)
#define VEXA_SSL_ROW(name) decltype(&::name) name = &Unbound<decltype(&::name)>::call;
#define VEXA_SSL_RENAMED(name, bound) decltype(&::bound) bound = &Unbound<decltype(&::bound)>::call;
#define VEXA_SSL_OURS(name, function) \
  decltype(&function) name = &Unbound<decltype(&function)>::call;
#include "ssl_entry_points.def"
#undef VEXA_SSL_TABLE
#undef VEXA_SSL_END
#undef VEXA_SSL_ROW
#undef VEXA_SSL_RENAMED
#undef VEXA_SSL_OURS
};

extern SslSlots sslSlots;

// True once the slot holds something other than its stand-in.
template <auto Slot>
bool sslIsBound() {
  using Function = std::remove_reference_t<decltype(sslSlots.*Slot)>;
  return sslSlots.*Slot != &Unbound<Function>::call;
}

// One row of a binding table: the slot's binder and the name looked up in
// the library. A row without a name is a slot that holds a function of
// ours (its binder is given none); a row without a binder ends the table.
struct SslEntryPoint {
  void (*bind)(void* symbol);
  const char* name;
};
using sslEntryPointTable = const SslEntryPoint*;

// The four tables of ssl_entry_points.def.
extern const sslEntryPointTable sslEarlyTable;
extern const sslEntryPointTable sslCryptoTable;
extern const sslEntryPointTable sslRaiseTable;
extern const sslEntryPointTable sslProtocolTable;
// Their rows, without the end.
inline constexpr int kSslEarlyRows = 4;
inline constexpr int kSslCryptoRows = 189;
inline constexpr int kSslRaiseRows = 3;
inline constexpr int kSslProtocolRows = 63;

// Binds every row of the table, in order, against the library (a handle of
// dlopen): 0, or 35 at the first name the library does not export (after
// writing "failed to bind %s\n" with the name to standard error; the rows
// before it stay bound), or 3 without a library or table.
int sslBindEntryPoints(void* library, sslEntryPointTable table);

// The file names of the two libraries, looked for in QV_BIN.
inline constexpr char kSslCryptoLibrary[] = "libcrypto.so.3";
inline constexpr char kSslProtocolLibrary[] = "libssl.so.3";

// Called first by the main of every TLS program, with its argument vector
// (not used). Unless VEXA_REXEC is set, sets QV_BIN to the program's
// directory and QV_LIB to "<that directory>/../lib" in normal form; then
// loads the libraries from QV_BIN, checks that the crypto library is of
// major version 3 and binds every table. Prints nothing and returns with
// every slot bound; on any failure writes the load report to standard
// error and ends the process with exit code 1.
void loadSslLibraries(const char* const* argv);

// The loading steps: 0 with every slot bound, or non-zero with the lines
// of the failure appended to the report (internal; loadSslLibraries
// prints the report).
int sslLoadAndBind(std::string* report);

// The version text of the bound library (OpenSSL_version(0)), kept by the
// version check; the library's own answer when nothing was kept and the
// library is bound; "Unknown" otherwise.
const char* getSslVersionText();

}  // namespace vexa::ssl
