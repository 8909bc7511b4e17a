// vexalisten: listens on each subject given on the command line and prints
// every message that arrives, with the local and UTC time of its arrival.
#include <cstdio>
#include <cstdlib>

#include "send_options.h"
#include "vexa.h"

namespace {

constexpr const char* kUsage =
    "vexalisten [-service service] [-network network] \n"
    "            [-daemon daemon] subject_list\n";

void listenOnMessage(vexaEvent, vexaMsg message, void*) {
  const char* subject = nullptr;
  const char* reply = nullptr;
  const char* text = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  vexaMsg_GetReplySubject(message, &reply);
  vexaMsg_ConvertToString(message, &text);
  char localTime[64] = "";
  char utcTime[64] = "";
  vexaMsg_GetCurrentTimeString(localTime, utcTime);
  if (reply != nullptr)
    std::printf("%s (%s): subject=%s, reply=%s, message=%s\n", localTime, utcTime, subject, reply,
                text);
  else
    std::printf("%s (%s): subject=%s, message=%s\n", localTime, utcTime, subject, text);
  std::fflush(stdout);
}

// Creates one listener on the default queue for each subject from
// argv[first] on; a refused subject ends the program with 2.
void listenToSubjects(const char* program, vexaTransport transport, int argc, char** argv,
                      int first) {
  for (int at = first; at < argc; ++at) {
    std::printf("vexalisten: Listening to subject %s\n", argv[at]);
    std::fflush(stdout);
    vexaEvent listener = 0;
    vexaStatus status = vexaEvent_CreateListener(&listener, VEXA_DEFAULT_QUEUE, listenOnMessage,
                                                 transport, argv[at], nullptr);
    if (status != VEXA_SUCCESS) {
      std::fprintf(stderr, "%s: Error %s listening to \"%s\"\n", program,
                   vexaStatus_GetText(status), argv[at]);
      vexa_Close();
      std::exit(2);
    }
  }
}

int vexalistenMain(int argc, char** argv) {
  const char* program = argv[0];
  SendOptions options = sendParseOptions(argc, argv, 2, kUsage);
  vexaTransport transport =
      sendOpenTransport(program, options, "%s: Failed to open NOX/Velorin: %s\n");
  listenToSubjects(program, transport, argc, argv, options.first);
  while (vexaQueue_TimedDispatch(VEXA_DEFAULT_QUEUE, -1) == VEXA_SUCCESS) {
  }
  vexa_Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vexalistenMain(argc, argv); }
