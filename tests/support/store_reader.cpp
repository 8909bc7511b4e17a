// store_reader: prints the records of one kind in a daemon's "-store" file
// for a test that is no C++ program (the browser tests), read from a copy
// so the running daemon's file is never opened twice:
//
//   store_reader STORE COPY KIND
//
// One line per record, a JSON object from each string or number field's
// name to its values in order. Exit code 0, 2 for bad arguments, 1 when
// the copy cannot be made.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "admin_pages.h"

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonRecord(const vexa::test::StoreRecord& record) {
  std::string out = "{";
  for (const auto& [name, values] : record) {
    if (out.size() > 1) out += ",";
    out += jsonString(name) + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + jsonString(values[i]);
    out += "]";
  }
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_reader STORE COPY KIND\n");
    return 2;
  }
  char* end = nullptr;
  const long kind = std::strtol(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0') {
    std::fprintf(stderr, "store_reader: the kind is not a number: %s\n", argv[3]);
    return 2;
  }
  try {
    auto records = vexa::test::storeRecords(argv[1], argv[2]);
    for (const vexa::test::StoreRecord& record : records[static_cast<int32_t>(kind)])
      std::printf("%s\n", jsonRecord(record).c_str());
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "store_reader: %s\n", failed.what());
    return 1;
  }
  return 0;
}
