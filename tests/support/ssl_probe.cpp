// A program that binds the TLS libraries as every TLS program does, first
// thing in its main, then shows what the tests ask for on standard output:
//
//   ssl_probe                  binds and ends with 0
//   ssl_probe environment      binds, then "QV_BIN=...\nQV_LIB=...\n"
//                              ("(unset)" for a variable that is not set)
//   ssl_probe version          binds, then the version text and a line end
//   ssl_probe status           binds, then RAND_status() of the library
//   ssl_probe raise            binds, raises reason 134 of library 20 with
//                              ERR_put_error, then the code ERR_get_error
//                              gives, as "%08lX\n"
//   ssl_probe unbound          calls a slot without binding (exit code 2)
//   ssl_probe loaded-at        binds, then the monotonic clock in
//                              nanoseconds once the binding is done
//   ssl_probe started-at       the monotonic clock at the start of main,
//                              without binding
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssl_binding.h"

namespace {

long long monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(unset)";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexa::ssl;
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "started-at") == 0) {
    std::printf("%lld\n", monotonicNanoseconds());
    return 0;
  }
  if (std::strcmp(mode, "unbound") == 0) {
    sslSlots.RAND_status();
    return 0;
  }
  loadSslLibraries(argv);
  const long long loaded = monotonicNanoseconds();
  if (std::strcmp(mode, "loaded-at") == 0) std::printf("%lld\n", loaded);
  if (std::strcmp(mode, "environment") == 0)
    std::printf("QV_BIN=%s\nQV_LIB=%s\n", variable("QV_BIN"), variable("QV_LIB"));
  if (std::strcmp(mode, "version") == 0) std::printf("%s\n", getSslVersionText());
  if (std::strcmp(mode, "status") == 0) std::printf("%d\n", sslSlots.RAND_status());
  if (std::strcmp(mode, "raise") == 0) {
    sslSlots.ERR_put_error(20, 0, 134, __FILE__, __LINE__);
    std::printf("%08lX\n", sslSlots.ERR_get_error());
  }
  return 0;
}
