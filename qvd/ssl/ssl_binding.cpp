// The slots and the binding tables, made from ssl_entry_points.def, and
// the walk that binds a table against an opened library.
#include "ssl_binding.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "vexa.h"

namespace vexa::ssl {
namespace {

// Stores a symbol of the library into the slot, as the slot's type.
template <auto Slot>
void bindSlot(void* symbol) {
  using Function = std::remove_reference_t<decltype(sslSlots.*Slot)>;
  sslSlots.*Slot = reinterpret_cast<Function>(symbol);
}

// Gives the slot a function of ours.
template <auto Slot, auto Ours>
void bindOurs(void*) {
  sslSlots.*Slot = Ours;
}

}  // namespace

// Every slot holds its stand-in from the start: the object is constant
// initialised, before any code of the program runs.
constinit SslSlots sslSlots;

// clang-format off
#define VEXA_SSL_TABLE(table) const SslEntryPoint ssl_##table##_rows[] = {
#define VEXA_SSL_END(table) {nullptr, nullptr}};
#define VEXA_SSL_ROW(name) {&bindSlot<&SslSlots::name>, #name},
#define VEXA_SSL_RENAMED(name, bound) {&bindSlot<&SslSlots::bound>, #bound},
#define VEXA_SSL_OURS(name, function) {&bindOurs<&SslSlots::name, &function>, nullptr},
// clang-format on
namespace {
#include "ssl_entry_points.def"
}  // namespace
#undef VEXA_SSL_TABLE
#undef VEXA_SSL_END
#undef VEXA_SSL_ROW
#undef VEXA_SSL_RENAMED
#undef VEXA_SSL_OURS

static_assert(std::size(ssl_early_rows) == kSslEarlyRows + 1);
static_assert(std::size(ssl_crypto_rows) == kSslCryptoRows + 1);
static_assert(std::size(ssl_raise_rows) == kSslRaiseRows + 1);
static_assert(std::size(ssl_protocol_rows) == kSslProtocolRows + 1);

const SslEntryPoint* const sslEarlyTable = ssl_early_rows;
const SslEntryPoint* const sslCryptoTable = ssl_crypto_rows;
const SslEntryPoint* const sslRaiseTable = ssl_raise_rows;
const SslEntryPoint* const sslProtocolTable = ssl_protocol_rows;

void sslUnboundEntryPoint() {
  static const char kMessage[] = "Unrecoverable error: an unbound module entry point was invoked.";
  // Nothing may be left to run: the call came from code that believes the
  // library bound, on any thread.
  if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
  }
  _exit(2);
}

void sslPutError(int library, int /*function*/, int reason, const char* file, int line) {
  sslSlots.ERR_new();
  sslSlots.ERR_set_debug(file, line, nullptr);
  sslSlots.ERR_set_error(library, reason, nullptr);
}

int sslBindEntryPoints(void* library, sslEntryPointTable table) {
  if (library == nullptr || table == nullptr) return VEXA_INVALID_ARGUMENT;
  for (; table->bind != nullptr; ++table) {
    void* symbol = nullptr;
    if (table->name != nullptr) {
      symbol = dlsym(library, table->name);
      if (symbol == nullptr) {
        std::fprintf(stderr, "failed to bind %s\n", table->name);
        return VEXA_NOT_FOUND;
      }
    }
    table->bind(symbol);
  }
  return VEXA_SUCCESS;
}

}  // namespace vexa::ssl
