// request_reply: the two ends of a request and its reply, each a process
// of its own on a test host, for the routing tests.
//
//   request_reply reply   DAEMON SERVICE NETWORK SUBJECT
//   request_reply request DAEMON SERVICE NETWORK SUBJECT COUNT TIMEOUT
//
// "reply" listens on SUBJECT, prints "ready", and answers every request
// with vexaTransport_SendReply: a message with "n" (the request's) and
// "host" (the replier's daemon address in hexadecimal); it prints
// "replied <n> to <reply subject>" for each. It runs until its standard
// input closes.
//
// "request" sends COUNT requests ("n" from 1) with vexaTransport_SendRequest,
// each waiting up to TIMEOUT seconds, and prints "reply <n> from <host>
// in <microseconds> us" or "timeout <n>"; then "done <replies>". Exit code
// 0 when every request got its reply, 1 otherwise, 2 for a bad command
// line.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa_internal.h"

namespace {

struct Replier {
  vexaTransport transport = 0;
  std::string host;
};

void answer(vexaEvent, vexaMsg request, void* closure) {
  auto* replier = static_cast<Replier*>(closure);
  int32_t n = 0;
  vexaMsg_GetI32Ex(request, "n", &n, 0);
  const char* to = nullptr;
  if (vexaMsg_GetReplySubject(request, &to) != VEXA_SUCCESS || to == nullptr) return;
  vexaMsg reply = nullptr;
  if (vexaMsg_Create(&reply) != VEXA_SUCCESS) return;
  vexaMsg_AddI32Ex(reply, "n", n, 0);
  vexaMsg_AddStringEx(reply, "host", replier->host.c_str(), 0);
  const vexaStatus status = vexaTransport_SendReply(replier->transport, reply, request);
  if (status == VEXA_SUCCESS)
    std::printf("replied %d to %s\n", n, to);
  else
    std::printf("reply %d failed: %s\n", n, vexaStatus_GetText(status));
  std::fflush(stdout);
  vexaMsg_Destroy(reply);
}

bool inputClosed() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0) return false;
  char byte;
  return read(STDIN_FILENO, &byte, 1) <= 0;
}

int reply(vexaTransport transport, const char* subject) {
  Replier replier{transport, {}};
  uint32_t address = 0;
  char hex[16] = "";
  if (_vexaTransport_GetDaemonAddress(transport, &address) == VEXA_SUCCESS)
    _vexa_IPAddrToHexString(address, hex, sizeof hex);
  replier.host = hex;
  vexaEvent listener = 0;
  if (vexaEvent_CreateListener(&listener, VEXA_DEFAULT_QUEUE, answer, transport, subject,
                               &replier) != VEXA_SUCCESS)
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (!inputClosed()) {
    const vexaStatus status = vexaQueue_TimedDispatch(VEXA_DEFAULT_QUEUE, 0.1);
    if (status != VEXA_SUCCESS && status != VEXA_TIMEOUT) return 1;
  }
  return 0;
}

int request(vexaTransport transport, const char* subject, long count, double timeout) {
  long replies = 0;
  for (long n = 1; n <= count; ++n) {
    vexaMsg message = nullptr;
    if (vexaMsg_Create(&message) != VEXA_SUCCESS) return 1;
    vexaMsg_SetSendSubject(message, subject);
    vexaMsg_AddI32Ex(message, "n", static_cast<int32_t>(n), 0);
    vexaMsg answer = nullptr;
    const auto sent = std::chrono::steady_clock::now();
    const vexaStatus status = vexaTransport_SendRequest(transport, message, &answer, timeout);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - sent);
    if (status == VEXA_SUCCESS && answer != nullptr) {
      const char* host = "";
      vexaMsg_GetStringEx(answer, "host", &host, 0);
      std::printf("reply %ld from %s in %lld us\n", n, host, static_cast<long long>(took.count()));
      ++replies;
      vexaMsg_Destroy(answer);
    } else {
      std::printf("timeout %ld\n", n);
    }
    std::fflush(stdout);
    vexaMsg_Destroy(message);
  }
  std::printf("done %ld\n", replies);
  std::fflush(stdout);
  return replies == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool replying = argc == 6 && std::strcmp(argv[1], "reply") == 0;
  const bool requesting = argc == 8 && std::strcmp(argv[1], "request") == 0;
  if (!replying && !requesting) {
    std::fprintf(stderr,
                 "usage: request_reply reply DAEMON SERVICE NETWORK SUBJECT\n"
                 "       request_reply request DAEMON SERVICE NETWORK SUBJECT COUNT TIMEOUT\n");
    return 2;
  }
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  vexaTransport transport = 0;
  if (vexaTransport_Create(&transport, argv[3], argv[4], argv[2]) != VEXA_SUCCESS) {
    std::printf("no transport\n");
    return 1;
  }
  const int code = replying ? reply(transport, argv[5])
                            : request(transport, argv[5], std::strtol(argv[6], nullptr, 10),
                                      std::strtod(argv[7], nullptr));
  vexaTransport_Destroy(transport);
  vexa_Close();
  return code;
}
