// libFuzzer entry: outside datagrams through the KOAL receive path.
#include <cstddef>
#include <cstdint>

#include "koal_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::qvd::fuzz::exerciseKoalDatagrams(data, size);
  return 0;
}
