// Build-time program: writes the manual page of qvd, generated from the
// option table, to the file named by its argument.
#include <cstdio>
#include <string>

#include "daemon_manual.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvd_manual <output file>\n");
    return 1;
  }
  const std::string page = vexa::qvd::daemonManualPage(VEXA_VERSION);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "qvd_manual: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
