// Test helper: what the routing configuration leaves in a store file and
// in a daemon log. The routing records (1000 an instance, 1001 a local
// network, 1002 a neighbour) of a store, read back with the message
// decoder, and the configuration lines of a log, so that a test can
// compare what one run wrote with what a restart rebuilt.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::test {

// One live routing record: its id, kind, fields as "name:type" in order,
// and the message's text form.
struct StoredRecord {
  uint64_t id = 0;
  uint64_t kind = 0;
  std::vector<std::string> fields;
  std::string text;
};

inline bool isRoutingRecord(uint64_t kind) { return kind >= 1000 && kind <= 1002; }

// A scan callback that adds each routing record to the vector of records
// in `closure`; the scan goes on.
inline int64_t collectRoutingRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind,
                                    void* closure) {
  if (!isRoutingRecord(kind)) return 0;
  StoredRecord record{id, kind, {}, {}};
  std::vector<unsigned char> bytes(length);
  vexaMsg message = nullptr;
  if (_vexaDr_Get(store, id, bytes.data(), static_cast<int32_t>(length)) == VEXA_SUCCESS &&
      _vexaMsg_CreateFromBytesChecked(&message, bytes.data(), static_cast<uint32_t>(length)) ==
          VEXA_SUCCESS) {
    uint32_t count = 0;
    vexaMsg_GetNumFields(message, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS)
        record.fields.push_back(std::string(field.name != nullptr ? field.name : "") + ":" +
                                std::to_string(field.type));
    }
    const char* text = nullptr;
    if (vexaMsg_ConvertToString(message, &text) == VEXA_SUCCESS && text != nullptr)
      record.text = text;
    vexaMsg_Destroy(message);
  }
  static_cast<std::vector<StoredRecord>*>(closure)->push_back(record);
  return 0;
}

// The routing records of an open store.
inline std::vector<StoredRecord> routingRecordsOf(vexaDr* store) {
  std::vector<StoredRecord> records;
  if (store != nullptr) _vexaDr_Scan(store, collectRoutingRecord, &records);
  return records;
}

// The routing records of a store file that no daemon holds open.
inline std::vector<StoredRecord> routingRecordsOf(const std::string& path) {
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, path.c_str(), 0) != VEXA_SUCCESS) return {};
  std::vector<StoredRecord> records = routingRecordsOf(store);
  _vexaDr_Close(store);
  return records;
}

// The lines of a daemon log that define or set routing configuration,
// from their "[instance]: " tag on, sorted.
inline std::vector<std::string> configurationLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(": [");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + 2);
    for (const char* mark : {"Defined.", "defined.", "Any neighbor is allowed", "Per-neighbor"})
      if (rest.find(mark) != std::string::npos) lines.push_back(rest);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace vexa::test
