// The directory texts of the TLS library loader: the running program's
// directory and the lexical normal form of a path.
#pragma once

#include <cstddef>
#include <string>

namespace vexa::ssl {

// The size of the loader's path buffers, their terminating NUL included.
inline constexpr size_t kSslPathBuffer = 512;

// The directory of the running program: its path (from /proc/self/exe,
// read into the buffer) up to its last '/'; "." when the path cannot be
// read, does not fit the buffer or holds no '/'.
std::string programDirectory(char* buffer, size_t size);

// The directory, a '/' and the tail, cut to fit a buffer of `size` bytes.
std::string boundedJoin(const std::string& directory, const char* tail, size_t size);

// The path in lexical normal form: empty and "." elements dropped, each
// ".." taking away the element before it (above the root it stays at the
// root; at the start of a relative path it is kept), repeated '/' made
// one; a relative path that comes to nothing is ".". Nothing is looked up
// in the file system: the directories need not exist. False for an empty
// path.
bool normalPath(const std::string& path, std::string* normal);

}  // namespace vexa::ssl
