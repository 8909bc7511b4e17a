// subscriber: a client application for the browser tests of the
// subscription pages, a process of its own.
//
//   subscriber DAEMON SERVICE COUNT PREFIX [DESCRIPTION]
//
// Connects a transport to the daemon specification on the service, sets
// the description when given, listens to COUNT subjects PREFIX.1 to
// PREFIX.COUNT, prints "ready" and keeps them until its standard input
// closes. Exit code 0, 1 when a step failed, 2 for a bad command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace {

void ignore(vexaEvent, vexaMsg, void*) {}

int run(const char* daemon, const char* service, long count, const char* prefix,
        const char* description) {
  vexaTransport transport = 0;
  vexaQueue queue = 0;
  if (vexaTransport_Create(&transport, service, nullptr, daemon) != VEXA_SUCCESS) return 1;
  if (description != nullptr) vexaTransport_SetDescription(transport, description);
  if (vexaQueue_Create(&queue) != VEXA_SUCCESS) return 1;
  std::vector<vexaEvent> events;
  for (long i = 1; i <= count; ++i) {
    vexaEvent event = 0;
    const std::string subject = std::string(prefix) + "." + std::to_string(i);
    if (vexaEvent_CreateListener(&event, queue, ignore, transport, subject.c_str(), nullptr) !=
        VEXA_SUCCESS)
      return 1;
    events.push_back(event);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (vexaEvent event : events) vexaEvent_DestroyEx(event, nullptr);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexaTransport_Destroy(transport);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: subscriber DAEMON SERVICE COUNT PREFIX [DESCRIPTION]\n");
    return 2;
  }
  char* end = nullptr;
  const long count = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || count < 0) return 2;
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  const int result = run(argv[1], argv[2], count, argv[4], argc == 6 ? argv[5] : nullptr);
  vexa_Close();
  return result;
}
