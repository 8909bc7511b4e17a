// Test helpers for the administration pages of a daemon process: requests
// made with curl (over HTTPS with Basic credentials, or plain HTTP), form
// posts from a table of fields, the body of an answer, the sentence of a
// "User Error" page as plain text, and the records of a store file read
// from a copy of it.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::test {

inline std::string pageCommandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
    pclose(pipe);
  }
  return text;
}

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One form field; a field without a value is left out of the form, and
// `fromFile` takes the value from the file it names.
struct FormField {
  std::string name;
  std::optional<std::string> value;
  bool fromFile = false;
};

// A daemon's pages at a base URL ("https://127.0.0.1:PORT/"), with the
// credentials ("name:password", none: without).
struct PageClient {
  std::string base;
  std::optional<std::string> credentials;

  // curl's whole response (head and body).
  std::string fetch(const std::string& page, const std::string& options = {}) const {
    std::string command = "curl -s -k -i --max-time 60 ";
    if (credentials) command += "-u " + shellQuoted(*credentials) + " ";
    return pageCommandOutput(command + options + " " + shellQuoted(base + page));
  }
  static std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
  }
  std::string get(const std::string& page) const { return bodyOf(fetch(page)); }
  // A POST of the fields (none at all: a POST without a body). Without
  // "Expect: 100-continue": curl would wait a second before a large body
  // for the interim answer that an HTTP/1.0 server never sends.
  std::string post(const std::string& page, const std::vector<FormField>& fields) const {
    std::string options =
        "-X POST -H 'Content-Type: application/x-www-form-urlencoded' -H 'Expect:'";
    for (const FormField& field : fields) {
      if (!field.value) continue;
      options += " --data-urlencode " +
                 shellQuoted(field.name + (field.fromFile ? "@" : "=") + *field.value);
    }
    return bodyOf(fetch(page, options));
  }
};

// A page's text without its tags, with "&nbsp;" and the common entities
// back as characters: the sentence of a "User Error" page reads as the
// daemon wrote it.
inline std::string plainText(const std::string& page) {
  std::string text;
  bool inTag = false;
  for (char c : page) {
    if (c == '<') inTag = true;
    if (!inTag) text += c;
    if (c == '>') inTag = false;
  }
  const std::pair<const char*, const char*> entities[] = {
      {"&nbsp;", " "},  {"&#32;", " "}, {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&#36;", "$"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + std::strlen(character)))
      text.replace(at, std::strlen(entity), character);
  }
  return text;
}

// The string fields of every record of a kind in a store file, one map
// (field name to its values in order) per record, read from a copy.
using StoreRecord = std::map<std::string, std::vector<std::string>>;
inline std::map<int32_t, std::vector<StoreRecord>> storeRecords(const std::string& storePath,
                                                                const std::string& copyPath) {
  std::map<int32_t, std::vector<StoreRecord>> records;
  std::filesystem::copy_file(storePath, copyPath,
                             std::filesystem::copy_options::overwrite_existing);
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, copyPath.c_str(), 0) != VEXA_SUCCESS) return records;
  auto collect = [](vexaDr* dr, uint64_t id, uint64_t length, uint64_t kind,
                    void* closure) -> int64_t {
    auto& found = *static_cast<std::map<int32_t, std::vector<StoreRecord>>*>(closure);
    std::vector<unsigned char> bytes(length);
    vexaMsg message = nullptr;
    if (_vexaDr_Get(dr, id, bytes.data(), static_cast<int32_t>(length)) != VEXA_SUCCESS ||
        _vexaMsg_CreateFromBytesChecked(&message, bytes.data(), static_cast<uint32_t>(length)) !=
            VEXA_SUCCESS)
      return 0;
    StoreRecord record;
    uint32_t count = 0;
    vexaMsg_GetNumFields(message, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS || field.name == nullptr)
        continue;
      if (field.type == VEXAMSG_STRING && field.data.str != nullptr)
        record[field.name].push_back(field.data.str);
      else if (field.type == VEXAMSG_U32)
        record[field.name].push_back(std::to_string(field.data.u32));
      else if (field.type == VEXAMSG_U64)
        record[field.name].push_back(std::to_string(field.data.u64));
      else if (field.type == VEXAMSG_I64)
        record[field.name].push_back(std::to_string(field.data.i64));
    }
    found[static_cast<int32_t>(kind)].push_back(record);
    vexaMsg_Destroy(message);
    return 0;
  };
  _vexaDr_Scan(store, collect, &records);
  _vexaDr_Close(store);
  return records;
}

}  // namespace vexa::test
