// vexaFile: positioned reads and writes on one open file, with share modes
// kept by advisory locks: a file opened to share with nobody (or with
// readers only, since every opener here writes) holds an exclusive lock, any
// other opener a shared one, so two holders that exclude each other cannot
// both have the file open.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vexa_internal.h"

struct vexaFile {
  int fd;
};

namespace {

constexpr uint64_t kMaxOffset = INT64_MAX;

vexaStatus openFailure(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EWOULDBLOCK:
      return VEXA_NOT_PERMITTED;
    case ENOMEM:
      return VEXA_MEMORY_ALLOCATION_FAILED;
    default:
      return VEXA_FILE_NOT_FOUND;
  }
}

int lockFor(uint32_t flags) {
  bool exclusive = (flags & (VEXA_FILE_SHARE_NONE | VEXA_FILE_SHARE_READ)) != 0;
  return (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
}

// The files opened here are record stores, which hold credentials: a file
// this call creates is readable and writable by its owner only, whatever
// the umask; a file that exists keeps its mode.
constexpr mode_t kCreatedMode = 0600;

int openOrCreate(const char* path, int mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path, mode | O_CREAT | O_EXCL, kCreatedMode);
    if (fd >= 0) {
      // The umask can only have taken bits away; give the owner's back.
      (void)fchmod(fd, kCreatedMode);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path, mode);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed between the two opens, or a link to nothing: try again.
  }
  return open(path, mode | O_CREAT, kCreatedMode);
}

}  // namespace

extern "C" {

vexaStatus _vexaFile_Open(vexaFile** file, const char* path, uint32_t flags) {
  if (file == nullptr || path == nullptr) return VEXA_INVALID_ARGUMENT;
  int mode = O_RDWR | O_CLOEXEC;
  if (flags & VEXA_FILE_WRITE_THROUGH) mode |= O_DSYNC;
  int fd = (flags & VEXA_FILE_CREATE) ? openOrCreate(path, mode) : open(path, mode);
  if (fd < 0) return openFailure(errno);
  if (flock(fd, lockFor(flags)) != 0) {
    int error = errno;
    close(fd);
    return openFailure(error);
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  auto* opened = static_cast<vexaFile*>(std::malloc(sizeof(vexaFile)));
  if (opened == nullptr) {
    close(fd);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  opened->fd = fd;
  *file = opened;
  return VEXA_SUCCESS;
}

vexaStatus _vexaFile_Close(vexaFile* file) {
  if (file == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus flushed = _vexaFile_Sync(file);
  int closed = close(file->fd);
  std::free(file);
  if (closed != 0) return VEXA_IO_FAILED;
  return flushed;
}

vexaStatus _vexaFile_ReadAt(vexaFile* file, uint64_t offset, void* buffer, size_t n) {
  if (file == nullptr || (buffer == nullptr && n > 0)) return VEXA_INVALID_ARGUMENT;
  if (offset > kMaxOffset) return VEXA_IO_FAILED;
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(file->fd, static_cast<char*>(buffer) + done, n - done,
                        static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return VEXA_IO_FAILED;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (done == 0 && n > 0) return VEXA_EOF;
  return done < n ? VEXA_IO_FAILED : VEXA_SUCCESS;
}

vexaStatus _vexaFile_WriteAt(vexaFile* file, uint64_t offset, const void* bytes, size_t n) {
  if (file == nullptr || (bytes == nullptr && n > 0)) return VEXA_INVALID_ARGUMENT;
  if (offset > kMaxOffset) return VEXA_IO_FAILED;
  size_t done = 0;
  while (done < n) {
    ssize_t put = pwrite(file->fd, static_cast<const char*>(bytes) + done, n - done,
                         static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return VEXA_IO_FAILED;
    done += static_cast<size_t>(put);
  }
  return VEXA_SUCCESS;
}

vexaStatus _vexaFile_Truncate(vexaFile* file, uint64_t length) {
  if (file == nullptr) return VEXA_INVALID_ARGUMENT;
  if (length > kMaxOffset) return VEXA_IO_FAILED;
  return ftruncate(file->fd, static_cast<off_t>(length)) == 0 ? VEXA_SUCCESS : VEXA_IO_FAILED;
}

vexaStatus _vexaFile_Sync(vexaFile* file) {
  if (file == nullptr) return VEXA_INVALID_ARGUMENT;
  return fsync(file->fd) == 0 ? VEXA_SUCCESS : VEXA_IO_FAILED;
}

vexaStatus _vexaFile_GetSize(vexaFile* file, uint64_t* size) {
  if (file == nullptr || size == nullptr) return VEXA_INVALID_ARGUMENT;
  struct stat info;
  if (fstat(file->fd, &info) != 0) return VEXA_IO_FAILED;
  *size = static_cast<uint64_t>(info.st_size);
  return VEXA_SUCCESS;
}

int64_t _vexa_FileSize(const char* path) {
  struct stat info;
  if (path == nullptr || stat(path, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

// A path beginning with a slash is copied; any other is put behind the
// current directory. None when the result would not fit a path.
char* _vexa_AbsolutePath(const char* path) {
  if (path == nullptr) return nullptr;
  if (path[0] == '/') return strdup(path);
  char directory[PATH_MAX];
  if (getcwd(directory, sizeof directory) == nullptr) return nullptr;
  if (std::strlen(directory) + std::strlen(path) + 1 >= PATH_MAX) return nullptr;
  return _vexa_astrcat3(directory, "/", path);
}

}  // extern "C"
