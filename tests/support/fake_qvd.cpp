// A stand-in for the daemon program in tests: it writes what it was started
// with (arguments, open descriptors, session, standard streams) to the file
// named by VEXA_FAKE_QVD_RECORD, then exits.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("VEXA_FAKE_QVD_RECORD");
  if (record == nullptr) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string(i > 1 ? " " : "") + argv[i];
  text += "\nfds:";
  if (DIR* fds = opendir("/proc/self/fd")) {
    int own = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      text += std::string(" ") + entry->d_name;
    }
    closedir(fds);
  }
  struct stat null, in;
  bool streamsOnNull = stat("/dev/null", &null) == 0 && fstat(0, &in) == 0 &&
                       in.st_rdev == null.st_rdev;
  text += "\nsid: " + std::to_string(getsid(0));
  text += "\nnull: " + std::to_string(streamsOnNull ? 1 : 0) + "\n";
  std::string partial = std::string(record) + ".part";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 3;
  std::fputs(text.c_str(), out);
  std::fclose(out);
  std::rename(partial.c_str(), record);
  return 0;
}
