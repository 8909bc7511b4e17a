// Test helper: sends the error log to a temporary file for the life of the
// object and hands back the texts of the lines written, without their time
// stamp and process name.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::test {

class LogCapture {
 public:
  LogCapture() {
    char pattern[] = "/tmp/vexa-capture-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    _vexaDerror_Create(path_.c_str(), 0, 0, nullptr);
  }
  ~LogCapture() {
    _vexaDerror_Destroy();
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The text of every line so far: what follows the first "QV: ".
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      size_t start = line.find("QV: ");
      result.push_back(start == std::string::npos ? line : line.substr(start + 4));
    }
    return result;
  }

  bool contains(const std::string& part) const {
    for (const std::string& text : texts())
      if (text.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::string path_;
};

}  // namespace vexa::test
