// secure_store_writer: the store file of the benchmarks against a real
// qvsd, written through the authorization store's own operations: one user
// admitted by password, one authorized network/service pair, and ">" for
// publishing and subscribing.
//
//   secure_store_writer FILE USER PASSWORD NETWORK SERVICE
//
// Exit code 0 when every record was written, 2 for a bad command line, 1
// otherwise (with the store's sentence on standard error; its log lines
// go nowhere).
#include <cstdio>

#include "derror.h"
#include "sd_store.h"
#include "ssl_binding.h"
#include "vexa_internal.h"

namespace {

using namespace vexa::qvd;

bool writeRecords(char** argv, char* message, size_t size) {
  return sdAddUserWithPassword(argv[2], argv[3], message, size) == VEXA_SUCCESS &&
         sdAddNetworkServicePair(argv[4], argv[5], 1, message, size) == VEXA_SUCCESS &&
         sdAddAuthorizedSubject(kSdPublishable, ">", 1, message, size) == VEXA_SUCCESS &&
         sdAddAuthorizedSubject(kSdSubscribable, ">", 1, message, size) == VEXA_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: secure_store_writer FILE USER PASSWORD NETWORK SERVICE\n");
    return 2;
  }
  vexa::ssl::loadSslLibraries(argv);
  vexaMutex lock{};
  vexaDr* file = nullptr;
  if (vexa_Open() != VEXA_SUCCESS || __vexaMutex_Create(&lock) != VEXA_SUCCESS ||
      _vexaDr_Open(&file, argv[1], VEXA_DR_CREATE | VEXA_DR_WRITE_THROUGH) != VEXA_SUCCESS) {
    std::fprintf(stderr, "secure_store_writer: %s cannot be opened\n", argv[1]);
    return 1;
  }
  // The store's configuration lines ("Authorized user [%s]." ...) are
  // not wanted beside the benchmark's figures.
  _vexaDerror_Create("/dev/null", 0, 0, nullptr);
  char message[256] = {};
  if (sdStoreInitWith(file, &lock, argv[1]) != VEXA_SUCCESS ||
      !writeRecords(argv, message, sizeof message)) {
    std::fprintf(stderr, "secure_store_writer: %s\n", message);
    return 1;
  }
  sdStoreClear();
  sdStoreDestroy();
  return _vexaDr_Close(file) == VEXA_SUCCESS ? 0 : 1;
}
