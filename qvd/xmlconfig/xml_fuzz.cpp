// libFuzzer entry: outside bytes as an XML configuration document.
#include <cstddef>
#include <cstdint>

#include "xml_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::qvd::fuzz::exerciseXmlDocument(data, size);
  return 0;
}
