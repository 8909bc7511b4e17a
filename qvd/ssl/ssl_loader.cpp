// Loading the TLS libraries at the start of a TLS program: the program's
// directories in the environment, the two libraries from QV_BIN, the
// version check and the binding of the tables. Every step appends its
// lines to a load report, which is printed only when the load fails.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssl_binding.h"
#include "ssl_paths.h"
#include "vexa.h"

namespace vexa::ssl {
namespace {

// The major version every library of one soname shares.
constexpr unsigned long kMajorVersion = 3;
constexpr int kMajorShift = 28;

// The version text kept by the check.
std::string versionText;
bool versionKept = false;

// QV_BIN, the program's directory, and QV_LIB beside it.
void setDirectories() {
  char path[kSslPathBuffer];
  const std::string directory = programDirectory(path, sizeof path);
  setenv("QV_BIN", directory.c_str(), 1);
  std::string library;
  if (normalPath(boundedJoin(directory, "../lib", kSslPathBuffer), &library))
    setenv("QV_LIB", library.c_str(), 1);
}

// Opens the file from the first directory of the list that holds it, and
// binds the table against it when there is one. 0 with the library's
// handle, 73 when no directory holds the file, 74 when the file is there
// but cannot be loaded, or the status of the binding.
int openLibrary(const std::vector<std::string>& directories, const char* file,
                sslEntryPointTable table, std::string* report, void** library) {
  int status = VEXA_FILE_NOT_FOUND;
  for (const std::string& directory : directories) {
    const std::string path = directory + "/" + file;
    struct stat facts;
    if (stat(path.c_str(), &facts) != 0) {
      status = VEXA_FILE_NOT_FOUND;
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      status = VEXA_IO_FAILED;
      break;
    }
    *report += "Opened library " + path + "\n";
    *library = handle;
    status = table != nullptr ? sslBindEntryPoints(handle, table) : VEXA_SUCCESS;
    break;
  }
  return status;
}

int loadFrom(const char* bin, const char* file, sslEntryPointTable table, std::string* report,
             void** library) {
  const int status = openLibrary({bin}, file, table, report, library);
  if (status != VEXA_SUCCESS)
    *report += std::string("Failed loading library ") + file + "\nTried paths: " + bin + "\n";
  return status;
}

int bindInto(void* library, const char* file, sslEntryPointTable table, std::string* report) {
  const int status = sslBindEntryPoints(library, table);
  if (status != VEXA_SUCCESS)
    *report += std::string("Failed binding entry points in library ") + file + "\n";
  return status;
}

}  // namespace

int sslLoadAndBind(std::string* report) {
  const char* bin = std::getenv("QV_BIN");
  if (bin == nullptr) {
    *report += "Failed to set module path\n";
    return VEXA_INVALID_ARGUMENT;
  }
  void* crypto = nullptr;
  void* protocol = nullptr;
  int status = loadFrom(bin, kSslCryptoLibrary, sslEarlyTable, report, &crypto);
  if (status != VEXA_SUCCESS) return status;
  status = loadFrom(bin, kSslProtocolLibrary, nullptr, report, &protocol);
  if (status != VEXA_SUCCESS) return status;
  if (sslSlots.OpenSSL_version_num() >> kMajorShift != kMajorVersion) {
    *report += "Wrong SSL version\n";
    return VEXA_INVALID_ARGUMENT;
  }
  const char* text = sslSlots.OpenSSL_version(OPENSSL_VERSION);
  versionText = text != nullptr ? text : "Unknown";
  versionKept = true;
  status = bindInto(crypto, kSslCryptoLibrary, sslCryptoTable, report);
  if (status == VEXA_SUCCESS) status = bindInto(crypto, kSslCryptoLibrary, sslRaiseTable, report);
  if (status == VEXA_SUCCESS)
    status = bindInto(protocol, kSslProtocolLibrary, sslProtocolTable, report);
  return status;
}

void loadSslLibraries(const char* const* /*argv*/) {
  if (std::getenv("VEXA_REXEC") == nullptr) setDirectories();
  std::string report;
  if (sslLoadAndBind(&report) == VEXA_SUCCESS) return;
  report += "Error loading shared libraries; exiting\n";
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  report = std::string();
  std::exit(1);
}

const char* getSslVersionText() {
  if (versionKept) return versionText.c_str();
  if (sslIsBound<&SslSlots::OpenSSL_version>()) {
    if (const char* text = sslSlots.OpenSSL_version(OPENSSL_VERSION)) return text;
  }
  return "Unknown";
}

}  // namespace vexa::ssl
