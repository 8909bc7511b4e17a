/*
 * Finds the directory the program runs from and turns directory texts into bounded or normalised
 * paths. Only the first function asks the system anything; the others work on text alone, and none
 * keeps state between calls.
 */
#include "ssl_paths.h"

#include <unistd.h>

#include <vector>

namespace vexa::ssl {

std::string programDirectory(char* buffer, size_t size) {
  const ssize_t length = readlink("/proc/self/exe", buffer, size);
  // readlink cuts silently and adds no NUL, so a length equal to the size may be a cut path and is
  // refused.
  if (length <= 0 || static_cast<size_t>(length) >= size) return ".";
  const std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string boundedJoin(const std::string& directory, const char* tail, size_t size) {
  std::string joined = directory + "/" + tail;
  if (size > 0 && joined.size() > size - 1) joined.resize(size - 1);
  return joined;
}

bool normalPath(const std::string& path, std::string* normal) {
  if (path.empty()) return false;
  const bool absolute = path.front() == '/';
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." cannot be cancelled by the next one: "../../lib" must keep both, while
      // "a/../lib" loses "a" and gives "lib".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    elements.push_back(element);
  }
  std::string text = absolute ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += "/";
    text += elements[i];
  }
  *normal = text.empty() ? "." : text;
  return true;
}

}  // namespace vexa::ssl
